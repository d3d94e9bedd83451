// Small secrets a node makes once and keeps under its "var" folder (keys of
// tokens, of the network, of the node itself).
//
// Thread-safety: functions of the file system only; two processes racing
// to create one file see one of them fail (the file is created exclusively).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmor::env {

// The text kept in `path` without the line breaks around it. When the file
// does not exist, `make` gives the text, which is written there with a line
// break (mode 0600, created exclusively so that a link placed there is
// never followed) and answered. Errors name the file.
std::pair<std::string, base::Error> LoadOrCreateSecretFile(
    const std::string& path, const std::function<std::pair<std::string, base::Error>()>& make);

}  // namespace velmor::env
