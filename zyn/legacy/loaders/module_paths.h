// zyn/legacy/loaders/module_paths.h
//
// Paths of the loaders: a module's file name, and a file beside a module,
// each in a buffer of kDravelPathCapacity characters; a path that does not
// fit fails with eInvalidArgument instead of being cut.
//
//   std::u16string core;
//   r = zyn::legacy::PathBesideModule(nullptr, u"dvcore.dll", &core);  // beside the program
// Any thread.
#pragma once

#include <string>

#include "zyn/base/result.h"

namespace zyn::legacy {

// The file name of `module` (a win::HMODULE; null: the program). A name of
// kDravelPathCapacity characters or more: eInvalidArgument; an unknown
// module: the mapped Windows error.
[[nodiscard]] result_t DravelModuleFileName(void* module, std::u16string* out) noexcept;
// `file` in the folder of `module` (null: the program); eInvalidArgument when
// the result does not fit.
[[nodiscard]] result_t PathBesideModule(void* module, std::u16string_view file, std::u16string* out) noexcept;
// The module that holds this code (not counted).
void* ThisDravelModule() noexcept;

}  // namespace zyn::legacy
