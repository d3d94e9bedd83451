// Files N child directories under an existing directory of a node's store,
// for the big-directory figures. Keys, names and times depend only on the
// parent key and the child's number, so two stores filled alike hold the
// same records (nodes that are in step).
// Usage: make_children DB_DATA_DIR PARENT_KEY N
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/time_text.h"
#include "db/resource_store.h"
#include "db/store.h"

using namespace velmor;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DB_DATA_DIR PARENT_KEY N\n", argv[0]);
    return 2;
  }
  const std::string parent = argv[2];
  const int n = std::atoi(argv[3]);
  auto [store, err] = db::Store::Open(argv[1]);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 1;
  }
  auto raw = store->Select(0).first;
  auto ctx = base::Context::Background();
  const std::uint64_t tag = std::hash<std::string>{}(parent)&0xffffffffffffULL;
  const base::Time base = base::Time::FromUnix(1767225600);  // 2026-01-01T00:00:00Z
  for (int i = 0; i < n; i++) {
    base::Time t = base::Time::FromUnixNano(base.UnixNano() + i);
    db::Resource r;
    r.Key = fmt::format("{:08x}-b16d-1000-8000-{:012x}", i, tag);
    r.ParentKey = parent;
    r.Name = fmt::format("child {}", i);
    r.Kind = db::ResourceKind::kDir;
    r.Trash = db::TrashKind::kLive;
    r.CreateTime = r.LastModifyTime = t;
    if (auto [w, save_err] = db::SaveResource(ctx, raw, &r, t); save_err) {
      std::fprintf(stderr, "save: %s\n", save_err.Text().c_str());
      return 1;
    }
  }
  store->Close();
  std::printf("%d children written under %s\n", n, parent.c_str());
  return 0;
}
