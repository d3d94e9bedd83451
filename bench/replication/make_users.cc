// Fills a node's store folder with N users, each with an e-mail address,
// for the start-up figure (a node that watches every user and address).
// Usage: make_users DB_DATA_DIR N
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "base/time_text.h"
#include "db/store.h"
#include "db/user_store.h"
#include "env/random.h"

using namespace velmor;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DB_DATA_DIR N\n", argv[0]);
    return 2;
  }
  int n = std::atoi(argv[2]);
  auto [store, err] = db::Store::Open(argv[1]);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Text().c_str());
    return 1;
  }
  auto raw = store->Select(0).first;
  auto ctx = base::Context::Background();
  auto now = base::Time::Now();
  for (int i = 0; i < n; i++) {
    db::User u;
    u.Key = env::NewKey().first;
    u.Name = "user " + std::to_string(i);
    u.Email = "user" + std::to_string(i) + "@example.org";
    u.Level = db::UserLevel::kNormal;
    u.Trash = db::TrashKind::kLive;
    u.CreateTime = now;
    if (auto [w, save_err] = db::SaveUser(ctx, raw, &u, now); save_err) {
      std::fprintf(stderr, "save: %s\n", save_err.Text().c_str());
      return 1;
    }
  }
  store->Close();
  std::printf("%d users written\n", n);
  return 0;
}
