/*
 * Splits paths on "/" into views of the caller's text, so the results stay valid only as long as
 * that text does.
 */
#include "shared/model/PathComponents.hpp"

namespace velantrix::path {

std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.starts_with('/'))
        parts.push_back(path.substr(0, 1));
    std::size_t start = 0;
    while (start < path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        // Empty pieces are skipped, which drops doubled and trailing slashes; an empty path gives
        // no components.
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string_view lastComponent(std::string_view path) {
    // The loop keeps at least one character, so "///" shrinks to "/" and is returned as the root.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    if (path == "/")
        return path;
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace velantrix::path
