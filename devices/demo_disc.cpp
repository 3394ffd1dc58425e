/*
 * Builds the demo disc in memory: the text files are written into an ISO 9660 image that becomes
 * track 1, and three tones become the audio tracks after it. The small table functions supply the
 * contents, and make_demo_disc feeds them to the builder in disc order. The pitches and lengths
 * also appear as text in TRACKS.TXT, so a change to either must be made there too.
 */
#include "devices/demo_disc.h"

#include "devices/iso9660_writer.h"

namespace kova::devices {

std::vector<DemoFile> demo_files() {
    return {
        {"POEM.TXT",
         "Seventy-five frames to every second,\r\n"
         "two thousand and forty-eight bytes to a block,\r\n"
         "a spiral of pits three miles long,\r\n"
         "read from the inside out.\r\n"},
        {"README.TXT",
         "KOVA DEMO DISC\r\n"
         "\r\n"
         "This is the built-in demonstration disc of the kova CD-ROM driver test\r\n"
         "machine. Track 1 holds this ISO 9660 file system; tracks 2 to 4 are short\r\n"
         "audio tones with a different pitch on each channel, so a swapped left and\r\n"
         "right is easy to hear.\r\n"},
        {"TRACKS.TXT",
         "TRACK  TYPE   LENGTH  LEFT    RIGHT\r\n"
         "  1    DATA   00:04   -       -\r\n"
         "  2    AUDIO  00:04   440 Hz  660 Hz\r\n"
         "  3    AUDIO  00:04   523 Hz  784 Hz\r\n"
         "  4    AUDIO  00:05   330 Hz  495 Hz\r\n"},
    };
}

std::vector<Tone> demo_tones() {
    return {{440.0, 660.0, 8000}, {523.0, 784.0, 8000}, {330.0, 495.0, 8000}};
}

std::string demo_isrc(int track) {
    // Eleven fixed characters plus one digit give the 12 an ISRC needs: track 2 yields
    // "DEKVA9400001". A track above 10 would add a second digit and break that length.
    return "DEKVA940000" + std::to_string(track - 1);
}

DiscPtr make_demo_disc() {
    Iso9660Writer iso(kDemoVolumeId);
    for (const DemoFile& f : demo_files()) {
        iso.add_file(f.name, f.contents);
    }
    // Tones are indexed from 0 but audio starts at track 2, so tones[0] belongs to track 2.
    const std::vector<Tone> tones = demo_tones();
    SyntheticDiscBuilder b;
    b.description("built-in demo disc")
        .data_track_image(iso.build(kDemoDataBlocks), TrackMode::Mode1)
        .pregap(kPregapFrames)
        .audio_track(4.0, tones[0])
        .audio_track(4.0, tones[1])
        .audio_track(5.0, tones[2])
        .mcn(kDemoMcn);
    for (int t = 2; t <= 4; ++t) {
        b.isrc(t, demo_isrc(t));
    }
    return b.build();
}

}  // namespace kova::devices
