#pragma once

#include <string_view>
#include <vector>

// How the system splits file paths into components, as the agent catalogue, the process resolver
// and the restore filter all need it.
namespace velantrix::path {

// The components of a path: an absolute path's leading "/" is a component of its own, then every
// non-empty text between "/"s ("/usr//bin/" gives "/", "usr", "bin").
std::vector<std::string_view> components(std::string_view path);
// The last component: the text after the last "/", trailing "/"s ignored; "/" itself for the
// root, the whole text when it holds no "/".
std::string_view lastComponent(std::string_view path);

}  // namespace velantrix::path
