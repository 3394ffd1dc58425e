// What the kova commands share: printing an answer, the block-size checks and request sizes of
// the data commands, where their messages go, and the WAV output of play, the demo and serve.
// Each command prints its answer (text, or one JSON document with --json) on stdout and throws
// UsageError, DeviceError, ImageError or WriteError for the exit statuses 2, 1, 3 and 4.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "devices/wav_writer.h"
#include "tools/cli/output.h"
#include "tools/cli/output_file.h"
#include "tools/cli/session.h"

namespace kova::cli {

void print(const std::string& text);
void print_json(const Json& j);

// Usage checks made before the machine is built; they throw UsageError.
void check_block(std::uint32_t block);

// Blocks of `block` bytes one READ(10) asks for.
std::uint32_t blocks_per_request(std::uint32_t block);

// Where a message goes so that it never mixes with data written to stdout.
std::FILE* message_stream(const OutputFile& out);

// A WAV writer on `file`'s scratch path, and its end: WriteError when the data did not all
// reach the file, else `file` is committed.
std::unique_ptr<devices::WavWriter> open_wav(OutputFile& file);
void close_wav(devices::WavWriter& wav, OutputFile& file);

}  // namespace kova::cli
