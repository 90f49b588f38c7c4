#pragma once
// Joins path parts with "/": BuildPath(a, b, c) gives "a/b/c". The separator is
// always inserted, also after a part that already ends in "/", and there is no
// length limit. Parts may be C texts or std::string; a null pointer ends the
// list (parts after it are ignored), so a trailing nullptr is allowed but not
// required.
#include <cstddef>
#include <initializer_list>
#include <string>

std::string BuildPathList(std::initializer_list<const char*> parts);

namespace buildpath_detail {
inline const char* part(const char* text) { return text; }
inline const char* part(const std::string& text) { return text.c_str(); }
inline const char* part(std::nullptr_t) { return nullptr; }
}  // namespace buildpath_detail

template <typename... Parts>
std::string BuildPath(const Parts&... parts) {
    return BuildPathList({buildpath_detail::part(parts)...});
}
