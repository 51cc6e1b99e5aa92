// The chunks of a RIFF WAVE file, walked from its bytes, and what is odd in its
// header: the fields libsndfile reads past without a word (sizes, a block
// align or a byte rate that disagree with the samples) and the ones it refuses
// with a message of its own ("SF_INFO struct incomplete"), for `process`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the bytes come from: a file read at offsets, or what a stream has
// shown of itself.
struct WavBytes {
  // Copies `n` bytes from offset `at`; false where they are not there or not
  // known.
  bool (*read_at)(const void* source, long long at, unsigned char* bytes, size_t n);
  const void* source;
  long long size; // in bytes; -1 while not known (a stream not yet at its end)
};

struct WavLayout {
  bool is_wav = false; // "RIFF", a size, "WAVE"
  uint32_t riff_size = 0;
  long long file_size = -1; // as walked (WavBytes::size)
  bool has_format = false;  // a "fmt " chunk of at least 16 bytes, the first one
  long long format_at = -1; // the first "fmt " chunk's header; -1: none found
  uint32_t format_length = 0;
  long long second_format_at = -1; // another "fmt " chunk before the samples; -1: none
  uint16_t format_tag = 0;         // 1 PCM, 0xFFFE extensible
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint32_t byte_rate = 0;
  uint16_t block_align = 0;
  uint16_t bits = 0;
  uint16_t valid_bits = 0; // an extensible format's; 0 where not given
  long long data_at = -1;  // where the first data chunk's samples start; -1: none found
  uint32_t data_size = 0;  // that chunk's size, as its header gives it
  // 0xFFFFFFFF, as a writer that streams gives it before it knows the size:
  // the samples run to the end of the file.
  bool data_size_unknown = false;
  long long second_data_at = -1; // the header of another data chunk; -1: none found
  // Where the chunks end as their headers give them (past the file's end when
  // it is cut short); -1 where not known.
  long long chunks_end = -1;
  // Bytes after the data chunk that are no chunk of their own (an ID of four
  // printable characters and a length that fits in the file): samples the
  // header does not count.
  long long uncounted_bytes = 0;
  // Before the samples were found: more chunks than any recorder writes
  // (the walk gave up), or a chunk of an odd length without the pad byte
  // that RIFF puts after it (where the next chunk is found a byte early).
  bool too_many_chunks = false;
  long long unpadded_at = -1; // that chunk's header; -1: none
  char unpadded_id[5] = {};
  uint32_t unpadded_length = 0;
};

// The most chunks walked; a file with more before its samples is refused.
constexpr int WAV_MOST_CHUNKS = 4096;

// A stream's bytes that the walk reads, kept as the stream passes: those up to
// the samples (the first MiB at most) and those after them (64 KiB at most).
struct WavStream {
  std::vector<unsigned char> head; // from the start until the samples
  std::vector<unsigned char> tail; // from the end of the samples
  long long data_end = -1;         // where the samples end; -1: not known yet
  long long total = 0;             // bytes passed
  bool ended = false;              // the stream's end was read
};
// The next `n` bytes of the stream.
void wav_stream_keep(WavStream* stream, const unsigned char* bytes, size_t n);
// Its bytes for the walk: once it has ended, of the stream's length.
WavBytes wav_stream_bytes(const WavStream& stream);

// Walks the chunks from the start. The walk ends where a chunk's header is not
// known (a stream not yet read that far), and after a few thousand chunks.
WavLayout read_wav_layout(const WavBytes& bytes);

// What is odd in the header, each a sentence that follows "'NAME': " in a
// message. A fatal one is the reason the file is refused ("its header gives a
// sample rate of 0 Hz"); the others are warnings of what is read regardless.
struct WavFault {
  bool fatal;
  std::string text;
};
std::vector<WavFault> wav_layout_faults(const WavLayout& layout);
