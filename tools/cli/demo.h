// `kova demo`: the guided tour of the driver on the built-in disc.
#pragma once

#include <string>

#include "tools/cli/session.h"

namespace kova::cli {

// The demo's usage rules (the built-in disc, text only); throws UsageError.
void check_demo(const GlobalOptions& options);
// Where the demo writes track 2 unless told: kova-demo-track2.wav in the temporary directory.
std::string default_demo_wav();
// `wav` is created before the run (OutputFile::Use::ByName) and committed once it is written.
void run_demo(Session& s, OutputFile& wav);

}  // namespace kova::cli
