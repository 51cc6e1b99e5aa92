// Fuzz target over process's WAV header walk (tools/report/wav_header.h) and its
// messages. The input is the file; it is walked twice: as a file, every byte
// known at its offset, and as a stream that passes in reads of the sizes the
// first input byte picks, of which only what WavStream keeps is known.
//
// What must hold:
//   - what the walk finds lies inside the file: the samples start after the
//     RIFF header, the bytes after them that no chunk counts are the file's;
//   - a file that is no RIFF WAVE has no layout and no faults;
//   - every fault has words, and refusals come before warnings;
//   - the stream, once it has ended, has the file's layout: what it kept of
//     itself is all the walk reads (the inputs are far below its limits).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/report/wav_header.h"

namespace {

struct File {
  const uint8_t* data;
  size_t size;
};

bool file_read_at(const void* source, long long at, unsigned char* bytes, size_t n) {
  const File& f = *static_cast<const File*>(source);
  if (at < 0 || static_cast<unsigned long long>(at) > f.size || n > f.size - at) {
    return false;
  }
  std::memcpy(bytes, f.data + at, n);
  return true;
}

void check(bool holds) {
  if (!holds) {
    std::abort();
  }
}

bool same(const WavLayout& a, const WavLayout& b) {
  return a.is_wav == b.is_wav && a.riff_size == b.riff_size && a.has_format == b.has_format &&
         a.format_tag == b.format_tag && a.channels == b.channels &&
         a.sample_rate == b.sample_rate && a.byte_rate == b.byte_rate &&
         a.block_align == b.block_align && a.bits == b.bits && a.valid_bits == b.valid_bits &&
         a.data_at == b.data_at && a.data_size == b.data_size &&
         a.second_data_at == b.second_data_at && a.chunks_end == b.chunks_end &&
         a.uncounted_bytes == b.uncounted_bytes && a.format_at == b.format_at &&
         a.format_length == b.format_length && a.second_format_at == b.second_format_at &&
         a.data_size_unknown == b.data_size_unknown && a.too_many_chunks == b.too_many_chunks &&
         a.unpadded_at == b.unpadded_at;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const size_t read_size = data[0] % 64 + 1; // the stream's reads, in bytes
  const File file{data + 1, size - 1};
  const long long length = static_cast<long long>(file.size);

  const WavLayout layout = read_wav_layout({file_read_at, &file, length});
  const std::vector<WavFault> faults = wav_layout_faults(layout);
  if (!layout.is_wav) {
    check(faults.empty() && layout.data_at < 0);
  }
  check(layout.data_at < 0 || (layout.data_at >= 20 && layout.data_at <= length));
  check(layout.second_data_at < 0 || layout.second_data_at >= layout.data_at);
  check(layout.uncounted_bytes >= 0 && layout.uncounted_bytes <= length);
  check(layout.uncounted_bytes == 0 || layout.data_at >= 0);
  check(layout.chunks_end < 0 || layout.chunks_end >= 12);
  bool warned = false;
  for (const WavFault& fault : faults) {
    check(!fault.text.empty() && std::strchr(fault.text.c_str(), '\n') == nullptr);
    check(!(fault.fatal && warned));
    warned = warned || !fault.fatal;
  }

  WavStream stream;
  for (size_t at = 0; at < file.size; at += read_size) {
    wav_stream_keep(&stream, file.data + at, std::min(read_size, file.size - at));
    // While it passes, what the walk finds of it so far is the file's.
    const WavLayout so_far = read_wav_layout(wav_stream_bytes(stream));
    check(so_far.data_at < 0 || so_far.data_at == layout.data_at);
  }
  stream.ended = true;
  check(same(read_wav_layout(wav_stream_bytes(stream)), layout));
  return 0;
}
