// Name lookups among a directory's live children, for the name-clash
// checks of the resource flows. They read the store's child-name index
// (db/resource_names.h), so a check costs the same in a directory of ten
// children as in one of ten thousand. Names match byte for byte.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "biz/drive.h"
#include "db/resource.h"

namespace velmor::biz {

// Whether a live child of `dir_key` other than `except_key` is named
// `name`.
std::pair<bool, base::Error> ChildNameTaken(const biz::Drive& node, std::string_view dir_key,
                                            std::string_view name,
                                            std::string_view except_key = {});

// The names of the live children of `dir_key`, sorted (one per child).
std::pair<std::vector<std::string>, base::Error> ChildNames(const biz::Drive& node,
                                                            std::string_view dir_key);

// The first live child directory of `dir_key` (in key order) named
// `name`, without its children; none when there is no such directory.
std::pair<std::optional<db::Resource>, base::Error> ChildDirNamed(const biz::Drive& node,
                                                                  const base::Context& ctx,
                                                                  std::string_view dir_key,
                                                                  std::string_view name);

// Whether `key` is in the live child set of `dir_key`.
std::pair<bool, base::Error> IsLiveChild(const biz::Drive& node, std::string_view dir_key,
                                         std::string_view key);

}  // namespace velmor::biz
