/*
 * Streams a ShortText by writing its view, so stream formatting applies as usual.
 */
#include "zu225_vavivavu/platform/short_text.hpp"

#include <ostream>

namespace zu225_vavivavu::platform::short_text {

std::ostream& operator<<(std::ostream& out, const ShortText& text) { return out << text.view(); }

}  // namespace zu225_vavivavu::platform::short_text
