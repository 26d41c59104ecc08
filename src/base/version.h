// The library's own name, version and author. Not part of the file format:
// only the writer's created_by field and the module's constants carry them.
#pragma once

#include <string_view>

namespace qs {

inline constexpr std::string_view kLibraryVersion = "0.2.0";
inline constexpr std::string_view kLibraryAuthor = "amber guild";
inline constexpr std::string_view kCreatedBy = "quillstore 0.2.0 (amber guild)";

}  // namespace qs
