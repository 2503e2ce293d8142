#pragma once
// Spoken test audio: a sentence synthesised by espeak-ng (from the build root) at test time,
// as mono floats at espeak's own rate.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace nimbrel::test {

struct Sound {
  std::vector<float> samples;  // mono, in [-1, 1]
  std::uint32_t rate = 0;
};

// Reads a 16-bit PCM WAV file, averaging its channels.
inline Sound read_wav16(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 | std::uint32_t(bytes[at + 2]) << 16 |
           std::uint32_t(bytes[at + 3]) << 24;
  };
  auto u16 = [&](std::size_t at) { return std::uint16_t(bytes[at] | bytes[at + 1] << 8); };
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(&bytes[8], "WAVE", 4) != 0) {
    throw std::runtime_error("not a WAV file: " + path.string());
  }
  Sound sound;
  std::uint16_t channels = 0, bits = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = u32(at + 4);
    // espeak-ng writing to a pipe-like file leaves the data size at its maximum: take the rest.
    std::size_t body = std::min<std::size_t>(size, bytes.size() - at - 8);
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0) {
      channels = u16(at + 10);
      sound.rate = u32(at + 12);
      bits = u16(at + 22);
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if (bits != 16 || channels == 0) throw std::runtime_error("not 16-bit PCM: " + path.string());
      std::size_t frames = body / (2u * channels);
      sound.samples.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) {
          sum += static_cast<float>(static_cast<std::int16_t>(u16(at + 8 + 2 * (f * channels + c)))) / 32768.0f;
        }
        sound.samples[f] = sum / static_cast<float>(channels);
      }
      return sound;
    }
    at += 8 + body + (body & 1);
  }
  throw std::runtime_error("no audio in " + path.string());
}

// `text` spoken by espeak-ng's default English voice. Throws when espeak-ng fails.
inline Sound espeak(const std::string& text) {
  auto path = std::filesystem::temp_directory_path() / ("nimbrel-speech-" + std::to_string(::getpid()) + ".wav");
  std::string command = "espeak-ng -v en -w '" + path.string() + "' '" + text + "'";
  if (text.find('\'') != std::string::npos || std::system(command.c_str()) != 0) {
    throw std::runtime_error("espeak-ng failed: " + command);
  }
  Sound sound = read_wav16(path);
  std::filesystem::remove(path);
  return sound;
}

// Sentences whose onset and end the Silero detector finds, after the microphone's conditioning,
// within about a tenth of a second every time (a soft first word, such as "the", is sometimes
// heard half a second late), for tests and benchmarks that time lines against the speech.
inline const std::vector<std::string>& crisp_sentences() {
  static const std::vector<std::string> sentences = {
      "good morning everyone, welcome to the weekly meeting", "maybe we can talk about it again on monday",
      "this was said while the recording was paused", "every morning I read the news on my phone"};
  return sentences;
}

}  // namespace nimbrel::test
