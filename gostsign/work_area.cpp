/*
 * Holds the signer's work area and wipes it along with the arithmetic's static buffers.
 */
#include "work_area.h"

#include "wipe.h"

GostWorkArea gostWorkArea;

void gostClearWorkArea() {
    gostWipe(&gostWorkArea, sizeof gostWorkArea);
    gostWipe(gostProductBuffer, sizeof gostProductBuffer);
    gostWipe(gostDivisionBuffer, sizeof gostDivisionBuffer);
}
