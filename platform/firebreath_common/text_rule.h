#pragma once

namespace FB::kit {

// What a route's host takes as text. The native-messaging wire carries only
// well-formed UTF-8, and text is never rewritten to make it so: a string that
// is not UTF-8 is refused there. NPAPI and ActiveX hand a string's bytes to
// the browser as they are.
enum class TextRule { bytesAsTheyAre, utf8Only };

} // namespace FB::kit
