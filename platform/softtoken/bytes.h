#pragma once

#include <vector>

namespace softtoken {

using Bytes = std::vector<unsigned char>;

} // namespace softtoken
