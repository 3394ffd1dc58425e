// `kova demo`: the guided tour of the driver on the built-in disc.
#pragma once

#include <string>

#include "tools/cli/session.h"

namespace kova::cli {

void run_demo(Session& s, const std::string& wav_path);

}  // namespace kova::cli
