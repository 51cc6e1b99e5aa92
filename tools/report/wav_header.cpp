#include "tools/report/wav_header.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim/printable.h"

namespace {

constexpr size_t HEAD_BYTES = 1 << 20;
constexpr size_t TAIL_BYTES = 1 << 16;

uint32_t le32(const unsigned char* b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

uint16_t le16(const unsigned char* b) {
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}

bool printable_id(const unsigned char* id) {
  for (int i = 0; i < 4; ++i) {
    if (id[i] < 0x20 || id[i] >= 0x7f) {
      return false;
    }
  }
  return true;
}

// A chunk's ID as writers make them: letters, digits and spaces ("data",
// "LIST", "id3 ").
bool writers_id(const unsigned char* id) {
  for (int i = 0; i < 4; ++i) {
    if (std::isalnum(id[i]) == 0 && id[i] != ' ') {
      return false;
    }
  }
  return true;
}

void read_format(const WavBytes& bytes, long long at, uint32_t length, WavLayout* layout) {
  unsigned char f[24];
  if (length < 16 || !bytes.read_at(bytes.source, at, f, 16)) {
    return;
  }
  layout->has_format = true;
  layout->format_tag = le16(f);
  layout->channels = le16(f + 2);
  layout->sample_rate = le32(f + 4);
  layout->byte_rate = le32(f + 8);
  layout->block_align = le16(f + 12);
  layout->bits = le16(f + 14);
  // WAVE_FORMAT_EXTENSIBLE: cbSize, then the valid bits of each sample.
  if (layout->format_tag == 0xFFFE && length >= 20 && bytes.read_at(bytes.source, at, f, 20) &&
      le16(f + 16) >= 2) {
    layout->valid_bits = le16(f + 18);
  }
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

std::string format(const char* pattern, ...) {
  char text[320];
  va_list args;
  va_start(args, pattern);
  std::vsnprintf(text, sizeof(text), pattern, args);
  va_end(args);
  return text;
}

bool stream_read_at(const void* source, long long at, unsigned char* bytes, size_t n) {
  const WavStream& s = *static_cast<const WavStream*>(source);
  const long long end = at + static_cast<long long>(n);
  if (at >= 0 && end <= static_cast<long long>(s.head.size())) {
    std::memcpy(bytes, s.head.data() + at, n);
    return true;
  }
  if (s.data_end >= 0 && at >= s.data_end &&
      end <= s.data_end + static_cast<long long>(s.tail.size())) {
    std::memcpy(bytes, s.tail.data() + (at - s.data_end), n);
    return true;
  }
  return false;
}

} // namespace

WavBytes wav_stream_bytes(const WavStream& stream) {
  return {stream_read_at, &stream, stream.ended ? stream.total : -1};
}

void wav_stream_keep(WavStream* s, const unsigned char* bytes, size_t n) {
  const long long from = s->total;
  s->total += static_cast<long long>(n);
  if (s->data_end < 0 && s->head.size() < HEAD_BYTES) {
    s->head.insert(s->head.end(), bytes, bytes + std::min(n, HEAD_BYTES - s->head.size()));
    const WavLayout layout = read_wav_layout(wav_stream_bytes(*s));
    if (layout.data_at >= 0) {
      s->data_end = layout.data_at + layout.data_size;
    }
  }
  // The samples' end is found where its chunk's header is, before it is passed.
  const long long kept_to = s->data_end + static_cast<long long>(s->tail.size());
  if (s->data_end >= 0 && s->tail.size() < TAIL_BYTES && kept_to >= from && kept_to < s->total) {
    const size_t skip = static_cast<size_t>(kept_to - from);
    s->tail.insert(s->tail.end(), bytes + skip,
                   bytes + skip + std::min(n - skip, TAIL_BYTES - s->tail.size()));
  }
}

WavLayout read_wav_layout(const WavBytes& bytes) {
  WavLayout layout;
  unsigned char head[12];
  if (!bytes.read_at(bytes.source, 0, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
      std::memcmp(head + 8, "WAVE", 4) != 0) {
    return layout;
  }
  layout.is_wav = true;
  layout.riff_size = le32(head + 4);
  layout.file_size = bytes.size;
  const long long size = bytes.size;
  long long format_at = -1;
  long long at = 12;
  uint32_t length = 0;
  int n = 0;
  for (; n < WAV_MOST_CHUNKS; ++n) {
    unsigned char chunk[8];
    if (size >= 0 && at >= size) {
      // The file ends here, or inside the last chunk (cut short), or just
      // before the pad byte of an odd last chunk, which writers may leave out.
      layout.chunks_end = at == size + 1 && (length & 1) != 0 ? size : at;
      break;
    }
    if (!bytes.read_at(bytes.source, at, chunk, 8)) {
      break; // not known (yet), or less than a chunk's header left
    }
    length = le32(chunk + 4);
    const long long next = at + 8 + length + (length & 1);
    // An odd chunk before the samples whose writer left out its pad byte: no
    // chunk where the next should be, and one a byte before it. (The samples'
    // own chunk is read whatever follows it.)
    unsigned char ahead[5];
    if ((length & 1) != 0 && layout.data_at < 0 && std::memcmp(chunk, "data", 4) != 0 &&
        bytes.read_at(bytes.source, next - 1, ahead, 5) && writers_id(ahead) &&
        !writers_id(ahead + 1)) {
      layout.unpadded_at = at;
      std::memcpy(layout.unpadded_id, chunk, 4);
      layout.unpadded_length = length;
      break;
    }
    if (std::memcmp(chunk, "fmt ", 4) == 0 && layout.data_at < 0) {
      // (One after the samples is not read: libsndfile takes none there.)
      if (format_at < 0) {
        format_at = at;
        layout.format_at = at;
        layout.format_length = length;
        read_format(bytes, at + 8, length, &layout);
      } else if (layout.second_format_at < 0) {
        layout.second_format_at = at;
      }
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (layout.data_at >= 0) {
        layout.second_data_at = at;
        break;
      }
      layout.data_at = at + 8;
      layout.data_size = length;
      layout.data_size_unknown = length == 0xFFFFFFFF;
      // What follows the samples: another chunk, or samples the header does
      // not count, which libsndfile never reads.
      const long long data_end = layout.data_at + length;
      unsigned char after[8];
      const bool is_chunk = bytes.read_at(bytes.source, next, after, 8) && printable_id(after) &&
                            (size < 0 || next + 8 + le32(after + 4) <= size);
      if (size >= 0 && data_end < size && next < size && !is_chunk) {
        layout.uncounted_bytes = size - data_end;
        layout.chunks_end = data_end;
        break;
      }
    }
    at = next;
  }
  layout.too_many_chunks = n == WAV_MOST_CHUNKS && layout.data_at < 0;
  return layout;
}

std::vector<WavFault> wav_layout_faults(const WavLayout& layout) {
  std::vector<WavFault> faults;
  if (!layout.is_wav) {
    return faults;
  }
  if (layout.second_data_at >= 0) {
    faults.push_back({true, format("it holds two data chunks (their samples at bytes %lld and "
                                   "%lld): which one is the recording is not known",
                                   layout.data_at, layout.second_data_at + 8)});
  }
  if (layout.too_many_chunks) {
    faults.push_back({true, format("it holds more than %d chunks before its samples (a recorder "
                                   "writes a few): it is not read on",
                                   WAV_MOST_CHUNKS)});
  }
  if (layout.unpadded_at >= 0) {
    faults.push_back(
        {true, format("its chunk '%s' (at byte %lld) holds %u bytes, an odd number, and the pad "
                      "byte that follows such a chunk is missing: the chunks after it are not "
                      "where they should be",
                      printable_text(layout.unpadded_id).c_str(), layout.unpadded_at,
                      layout.unpadded_length)});
  }
  if (layout.second_format_at >= 0) {
    faults.push_back({true, format("it holds two format chunks ('fmt ', at bytes %lld and %lld): "
                                   "which one describes its samples is not known",
                                   layout.format_at, layout.second_format_at)});
  }
  if (layout.format_at >= 0 && !layout.has_format) {
    faults.push_back({true, format("its format chunk ('fmt ') holds %u byte%s, too short for a "
                                   "format (16 bytes at least)",
                                   layout.format_length, layout.format_length == 1 ? "" : "s")});
  } else if (layout.data_at >= 0 && !layout.has_format) {
    faults.push_back({true, "it has no format chunk ('fmt ') before its samples"});
  }
  // The walk reached the end of the file without samples.
  if (layout.data_at < 0 && layout.chunks_end >= 0 && faults.empty()) {
    faults.push_back({true, "it has no data chunk ('data'): it holds no samples"});
  }
  if (!layout.has_format) {
    return faults;
  }
  if (layout.sample_rate == 0) {
    faults.push_back({true, "its header gives a sample rate of 0 Hz"});
  }
  if (layout.channels == 0 || layout.bits == 0) {
    return faults; // libsndfile's own message says which
  }
  char samples[64];
  std::snprintf(samples, sizeof(samples), "%s%u-bit samples", layout.channels == 1 ? "mono " : "",
                layout.bits);
  if (layout.channels != 1) {
    std::snprintf(samples, sizeof(samples), "%u channels of %u-bit samples", layout.channels,
                  layout.bits);
  }
  const long long frame = static_cast<long long>(layout.channels) * ((layout.bits + 7) / 8);
  if (layout.block_align != frame) {
    faults.push_back({false, format("its header gives a block align of %u byte%s where %s take "
                                    "%lld; read as %lld",
                                    layout.block_align, layout.block_align == 1 ? "" : "s", samples,
                                    frame, frame)});
  }
  const long long rate = frame * layout.sample_rate;
  if (layout.sample_rate != 0 && layout.byte_rate != rate) {
    faults.push_back({false, format("its header gives a byte rate of %u byte%s a second where %s "
                                    "at %u Hz take %lld; read at %u Hz",
                                    layout.byte_rate, layout.byte_rate == 1 ? "" : "s", samples,
                                    layout.sample_rate, rate, layout.sample_rate)});
  }
  if (layout.valid_bits != 0 && layout.valid_bits != layout.bits) {
    faults.push_back({false, format("its header gives %u valid bits in each %u-bit sample; read "
                                    "as %u-bit samples",
                                    layout.valid_bits, layout.bits, layout.bits)});
  }
  if (layout.data_size_unknown) {
    // What follows the samples is not known either: no more to say.
    const long long left = layout.file_size >= 0 ? layout.file_size - layout.data_at : 0;
    faults.push_back({false, format("the data size is unknown (0xFFFFFFFF): read to the end of "
                                    "the file%s",
                                    left % frame != 0 ? "; its last bytes, less than a frame, "
                                                        "are ignored"
                                                      : "")});
    return faults;
  }
  const long long partial = layout.data_at >= 0 ? layout.data_size % frame : 0;
  if (partial != 0 && frame == 2) {
    faults.push_back({false, format("its data chunk holds %u bytes, an odd number: the last "
                                    "sample is cut in half (1 of its 2 bytes) and ignored",
                                    layout.data_size)});
  } else if (partial != 0) {
    faults.push_back(
        {false, format("its data chunk holds %u bytes, not a whole number of %lld-byte "
                       "frames: the last %lld byte%s %s ignored",
                       layout.data_size, frame, partial, partial == 1 ? "" : "s",
                       partial == 1 ? "is" : "are")});
  }
  // A RIFF size that counts the file as it is, where the samples end before
  // it or run past it, is told by the warnings about the samples' length.
  const long long riff_end = 8 + static_cast<long long>(layout.riff_size);
  const bool file_counted = riff_end == layout.file_size &&
                            (layout.uncounted_bytes > 0 || layout.chunks_end > layout.file_size);
  if (layout.chunks_end >= 0 && layout.chunks_end != riff_end && !file_counted) {
    faults.push_back(
        {false, format("its RIFF size is %u byte%s where its chunks take %lld; they "
                       "are read as they are",
                       layout.riff_size, layout.riff_size == 1 ? "" : "s", layout.chunks_end - 8)});
  }
  return faults;
}
