// The library's own version and author. Not part of the file format: only
// the writer's created_by field and the module's constants carry them.
#pragma once

#include <string_view>

// Set by the build from pyproject.toml, the one place the version is stated.
#ifndef QS_LIBRARY_VERSION
#error "QS_LIBRARY_VERSION must be defined by the build"
#endif
#define QS_LIBRARY_AUTHOR "amber guild"

namespace qs {

inline constexpr std::string_view kLibraryVersion = QS_LIBRARY_VERSION;
inline constexpr std::string_view kLibraryAuthor = QS_LIBRARY_AUTHOR;
inline constexpr std::string_view kCreatedBy =
    "quillstore " QS_LIBRARY_VERSION " (" QS_LIBRARY_AUTHOR ")";

}  // namespace qs
