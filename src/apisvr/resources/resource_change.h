// The flows that change resources in place: RenameResource (a new name)
// and DeleteResources (into the trash), with the revisions of the user's
// quick entries and last access entry that follow them.
//
// The revisions are best effort: their failures are logged and the call
// still succeeds.
//
// Thread-safety: a flow object belongs to the call that made it.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "biz/drive.h"
#include "apisvr/resources/resource_flow.h"
#include "conduct/repair/unit.h"

namespace velmor::apisvr {

// RenameResource: "ParseToken", "FindResource", "FindParentResource",
// "ConfirmName", "UpdateResource", "ReviseQuickEntry",
// "ReviseLastAccessEntry", "Announce".
struct renameResourceFlow : resourceFlowBase {
  std::string resKey;
  std::string name;
  std::string parentKey;
  std::optional<db::Resource> res;
  std::optional<db::Resource> parentRes;
  std::string newQuickFullName;
  std::string newLastAccessFullName;
  std::vector<repair::Unit> announceUnits;

  void FindResource(const flow::Context& ctx);
  void FindParentResource(const flow::Context& ctx);
  void ConfirmName(const flow::Context& ctx);
  void UpdateResource(const flow::Context& ctx);
  void ReviseQuickEntry(const flow::Context& ctx);
  void ReviseLastAccessEntry(const flow::Context& ctx);
  void Announce(const flow::Context& ctx);
};

// Runs RenameResource: (new quick-entry name, new last-access name, error
// text); each name is empty when no entry changed.
std::tuple<std::string, std::string, std::string> RenameResource(const biz::Drive& node,
                                                                  std::string token,
                                                                  std::string parent_key,
                                                                  std::string res_key,
                                                                  std::string name);

// DeleteResources: "ParseToken", "FindResource", "ConfirmDeleteResource",
// "DeleteResource", "ReviseQuickEntry", "Announce".
struct deleteResourcesFlow : resourceFlowBase {
  std::string dirFullKey;
  std::vector<std::string> resKey;
  std::optional<db::Resource> dirRes;
  std::vector<db::Resource> subs;
  std::vector<repair::Unit> announceUnits;

  void FindResource(const flow::Context& ctx);
  void ConfirmDeleteResource(const flow::Context& ctx);
  void DeleteResource(const flow::Context& ctx);
  void ReviseQuickEntry(const flow::Context& ctx);
  void Announce(const flow::Context& ctx);
};

// Runs DeleteResources: "" or the error text. Keys that are not live
// children of the directory named last in `dir_full_key` are ignored.
std::string DeleteResources(const biz::Drive& node, std::string token, std::string dir_full_key,
                            std::vector<std::string> res_keys);

// Removes from `entries` those (never the first) whose key path runs
// through one of `trashed`; answers whether any went.
bool DropEntriesThrough(std::vector<db::QuickEntry>& entries,
                        const std::vector<std::string>& trashed);

}  // namespace velmor::apisvr
