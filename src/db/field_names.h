// The stored names of the records' fields: the hash field, the JSON key and
// the replication unit's field are the same text. The schemas in user.h and
// resource.h name their fields with these; code that picks a field by name
// (a partial save, a replication unit) uses them too, never a literal.
#pragma once

#include <string_view>

namespace velmor::db::fields {

// Shared by users and resources.
inline constexpr std::string_view kKey = "Key";
inline constexpr std::string_view kName = "Name";
inline constexpr std::string_view kDesc = "Desc";
inline constexpr std::string_view kCreateTime = "CreateTime";
inline constexpr std::string_view kTrash = "Trash";

// Users.
inline constexpr std::string_view kPassword = "Password";
inline constexpr std::string_view kGender = "Gender";
inline constexpr std::string_view kAddress = "Address";
inline constexpr std::string_view kEmail = "Email";
inline constexpr std::string_view kAvatar = "Avatar";
inline constexpr std::string_view kBirthDate = "BirthDate";
inline constexpr std::string_view kLastLoginTime = "LastLoginTime";
inline constexpr std::string_view kLevel = "Level";
inline constexpr std::string_view kLastAccessEntry = "LastAccessEntry";
inline constexpr std::string_view kQuickEntries = "QuickEntries";
inline constexpr std::string_view kFullName = "FullName";
inline constexpr std::string_view kFullKey = "FullKey";

// Resources.
inline constexpr std::string_view kParentKey = "ParentKey";
inline constexpr std::string_view kSize = "Size";
inline constexpr std::string_view kHash = "Hash";
inline constexpr std::string_view kKind = "Kind";
inline constexpr std::string_view kLastModifyTime = "LastModifyTime";
inline constexpr std::string_view kSubResources = "SubResources";

}  // namespace velmor::db::fields
