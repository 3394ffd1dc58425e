// The built-in demo disc: a mixed-mode disc that exists without any image file.
//   track 1  mode 1 data, an ISO 9660 volume "KOVA_DEMO" with README.TXT, POEM.TXT, TRACKS.TXT
//   track 2  audio, 4 s, 440 Hz left / 660 Hz right   (2 s pregap after the data track)
//   track 3  audio, 4 s, 523 Hz left / 784 Hz right
//   track 4  audio, 5 s, 330 Hz left / 495 Hz right
// with a catalogue number and an ISRC on every audio track (values below).
#pragma once

#include <string>
#include <vector>

#include "devices/disc.h"
#include "devices/synthetic_disc.h"

namespace kova::devices {

constexpr const char* kDemoMcn = "4006381333931";
constexpr const char* kDemoVolumeId = "KOVA_DEMO";
constexpr std::int32_t kDemoDataBlocks =
    300;  // the data track's length (4 s, the shortest a track may be)

struct DemoFile {
    std::string name;
    std::string contents;
};
// The files on the demo disc's data track, in directory order.
std::vector<DemoFile> demo_files();
// The audio tracks' tones, tracks 2, 3 and 4.
std::vector<Tone> demo_tones();
// ISRC of demo track `track` (2..4).
std::string demo_isrc(int track);

DiscPtr make_demo_disc();

}  // namespace kova::devices
