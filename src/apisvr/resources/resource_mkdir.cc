/*
 * Runs the Mkdir and MkdirAll flows. Each call builds a flow object, fills in its inputs, and runs
 * the steps in order through Waterfall; every step returns at once if an earlier one marked an
 * error, so the first error stops the work and ResultError turns it into the answered text. Mkdir
 * checks that the parent is owned and has room for one more level, settles a name (a unique
 * default when none is given), refuses a taken name, then builds and saves one record. MkdirAll
 * validates the path, checks room for all its parts, walks the existing child directories, hangs
 * new records below the deepest one found, and saves that subtree in one write.
 */
#include "apisvr/resources/resource_mkdir.h"

#include "base/format.h"
#include "base/text.h"
#include "biz/drive.h"
#include "biz/resource_names.h"
#include "biz/resource_service.h"
#include "biz/resource_tree.h"
#include "env/random.h"

namespace velmor::apisvr {

namespace {

// A new live directory record under `parent` (key failure answered).
std::pair<db::Resource, base::Error> NewDirRecord(std::string parent, std::string name) {
  auto [key, err] = env::NewKey();
  db::Resource r;
  // On a key failure the record is left empty; callers check the error before using it.
  if (err) return {r, err};
  base::Time now = base::Time::Now();
  r.Key = key;
  r.ParentKey = std::move(parent);
  r.Name = std::move(name);
  r.Kind = db::ResourceKind::kDir;
  r.Trash = db::TrashKind::kLive;
  // Creation and modification share one timestamp.
  r.CreateTime = r.LastModifyTime = now;
  return {r, {}};
}

}  // namespace

void mkdirFlow::FindParentDir(const flow::Context& ctx) {
  if (HasError()) return;
  // OwnedDir marks its own error when the directory is missing or not the user's, so this step
  // only returns.
  auto dir = OwnedDir(ctx, "FindParentDir", parentKey, "parent");
  if (!dir) return;
  // One level of room is needed below the parent.
  if (base::Error deep = biz::CheckRoomBelow(*node, ctx, parentKey, 1)) {
    MarkError("FindParentDir", deep);
    return;
  }
  parentRes = std::move(dir);
}

void mkdirFlow::ConfirmName(const flow::Context&) {
  if (HasError()) return;
  if (name.empty()) {
    // An empty name is replaced by a unique default under the parent, and that name still goes
    // through validation and the clash check below.
    auto [unique, err] = newUniqueName(*node, kDefaultDirName, parentRes->Key);
    if (err) {
      MarkError("Generate new dir name failed: ", err);
      return;
    }
    name = unique;
  }
  if (base::Error err = biz::ValidateName(name)) {
    MarkError("Invalid dir name:", err);
    return;
  }
  // A failed index lookup is reported under the same label as a taken name.
  auto [taken, err] = biz::ChildNameTaken(*node, parentRes->Key, name);
  if (err) {
    MarkError("Invalid dir name:", err);
  } else if (taken) {
    MarkError("Invalid dir name:", base::Errorf("{} already exist", name));
  }
}

void mkdirFlow::CreateNewDir(const flow::Context&) {
  if (HasError()) return;
  auto [dir, err] = NewDirRecord(parentRes->Key, name);
  if (err) {
    MarkError("assign dir key", err);
    return;
  }
  res = std::move(dir);
}

void mkdirFlow::SaveNewDir(const flow::Context& ctx) {
  if (HasError()) return;
  // userKey was set by the ParseToken step.
  if (base::Error err = biz::SaveResource(*node, ctx, userKey, *res)) MarkError("SaveNewDir", err);
}

std::tuple<std::optional<ResourceWire>, std::string> Mkdir(const biz::Drive& node,
                                                           std::string token,
                                                           std::string parent_key,
                                                           std::string name) {
  auto [f, fctx] = NewResourceFlow<mkdirFlow>(node, std::move(token));
  f->parentKey = std::move(parent_key);
  f->name = std::move(name);
  f->Waterfall(fctx, "Mkdir",
               {ParseTokenStep(f), FLOW_STEP(f, FindParentDir), FLOW_STEP(f, ConfirmName),
                FLOW_STEP(f, CreateNewDir), FLOW_STEP(f, SaveNewDir)});
  std::string err = ResultError(fctx, *f);
  // A missing record with no error text is answered as a null result, not as a success.
  if (!err.empty() || !f->res) return {std::nullopt, err};
  return {ToWire(*f->res), ""};
}

void mkdirAllFlow::SplitSubPath(const flow::Context& ctx) {
  if (HasError()) return;
  // Spaces are trimmed first and slashes second, so " /a/b/c/ " becomes "a/b/c", and "/" becomes
  // empty.
  std::string_view path = base::Trim(base::TrimSpace(subPath), "/");
  if (path.empty()) {
    MarkError("SplitSubPath", base::Error("no sub part"));
    return;
  }
  parts = SplitText(path, '/');
  log::C(ctx).Infof("mkdirAllFlow.SplitSubPath, parts:{}", base::V(parts));
  // The part count is checked before any part is validated.
  if (parts.size() > kMaxPathParts) {
    MarkError("SplitSubPath",
              base::Errorf("a path may have at most {} parts, got {}", kMaxPathParts, parts.size()));
    return;
  }
  for (const auto& part : parts) {
    if (base::Error err = biz::ValidateName(part)) {
      MarkError("SplitSubPath", err);
      return;
    }
  }
}

void mkdirAllFlow::FindBaseDir(const flow::Context& ctx) {
  if (HasError()) return;
  auto dir = OwnedDir(ctx, "FindBaseDir", baseDirKey, "base");
  if (!dir) return;
  // There must be room for every part, even those that already exist.
  if (base::Error deep = biz::CheckRoomBelow(*node, ctx, baseDirKey, parts.size())) {
    MarkError("FindBaseDir", deep);
    return;
  }
  baseDirRes = std::move(dir);
}

void mkdirAllFlow::MkSubPathAll(const flow::Context& ctx) {
  if (HasError()) return;
  db::Resource* current = &*baseDirRes;
  // Once one part has been made new, every later part must be new as well, so the lookups are
  // skipped from then on.
  bool below_new = false;
  for (std::size_t i = 0; i < parts.size(); i++) {
    std::optional<db::Resource> match;
    if (!below_new) {
      auto [dir, err] = biz::ChildDirNamed(*node, ctx, current->Key, parts[i]);
      if (err) {
        MarkError("MkSubPathAll", base::Errorf("get resource of part {} failed:{}", i, err));
        return;
      }
      match = std::move(dir);
    }
    if (match) {
      // found is a deque, so pushing a new element leaves current, firstRes and needSaveRes
      // pointing at valid records.
      found.push_back(std::move(*match));
      current = &found.back();
    } else {
      auto [dir, err] = NewDirRecord(current->Key, parts[i]);
      if (err) {
        MarkError("assign dir key", err);
        return;
      }
      // needSaveRes is the deepest existing directory, the first to get a new child; saving it
      // writes the whole new chain through SubResources.
      if (!needSaveRes) needSaveRes = current;
      // Each new record gets exactly one child, and every push goes into a different vector, so no
      // earlier pointer is moved by a reallocation.
      current->SubResources.push_back(std::move(dir));
      current = &current->SubResources.back();
      below_new = true;
      if (i == 0) firstNew = true;
    }
    // keyPaths gets one key per part, whether that directory was found or made.
    keyPaths.push_back(current->Key);
    if (i == 0) firstRes = current;
  }
}

void mkdirAllFlow::SaveAll(const flow::Context& ctx) {
  // When every part already existed, there is nothing to save.
  if (HasError() || !needSaveRes) return;
  if (base::Error err = biz::SaveResource(*node, ctx, userKey, *needSaveRes)) {
    MarkError("SaveAll", err);
  }
}

std::tuple<std::string, std::optional<ResourceWire>, bool, std::string> MkdirAll(
    const biz::Drive& node, std::string token, std::string base_dir_key, std::string sub_path) {
  auto [f, fctx] = NewResourceFlow<mkdirAllFlow>(node, std::move(token));
  f->baseDirKey = std::move(base_dir_key);
  f->subPath = std::move(sub_path);
  f->Waterfall(fctx, "MkdirAll",
               {ParseTokenStep(f), FLOW_STEP(f, SplitSubPath), FLOW_STEP(f, FindBaseDir),
                FLOW_STEP(f, MkSubPathAll), FLOW_STEP(f, SaveAll)});
  std::string err = ResultError(fctx, *f);
  if (!err.empty()) return {"", std::nullopt, false, err};
  // The keys are joined with '/', in path order from the first part down.
  return {JoinText(f->keyPaths, "/"), f->firstRes ? std::optional(ToWire(*f->firstRes)) : std::nullopt,
          f->firstNew, ""};
}

}  // namespace velmor::apisvr
