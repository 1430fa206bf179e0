#include "work_area.h"

#include <cstring>

GostWorkArea gostWorkArea;

void gostClearWorkArea() {
    std::memset(&gostWorkArea, 0, sizeof gostWorkArea);
}
