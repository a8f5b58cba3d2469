// JPEG through libjpeg(-turbo). Its default error handler exits the process, so errors
// longjmp back to a frame that holds only plain data; owned state lives in the caller.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "image/codec_internal.h"

namespace lumaret::codec_detail {
namespace {

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // The entropy decoder needed bits past the end of the data and padded with zeros:
  // the image is incomplete, not merely damaged.
  bool data_missing;
  char missing_message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  cinfo->err->format_message(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level >= 0 || !cinfo->is_decompressor) return;  // only warnings matter here
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  // Padding at a restart marker means damaged data that the decoder resynchronises
  // past; padding at the end of the image (a real EOI, or the one the source inserts
  // when the file runs out) means the rest of the data is missing.
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (err->pub.msg_code == JWRN_HIT_MARKER && dinfo->unread_marker == JPEG_EOI && !err->data_missing) {
    err->data_missing = true;
    cinfo->err->format_message(cinfo, err->missing_message);
  }
}

void install_errors(JpegErrors& err) {
  jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  err.pub.emit_message = on_jpeg_message;
  err.message[0] = '\0';
  err.data_missing = false;
  err.missing_message[0] = '\0';
}

// Source over a FILE* with an 8192-byte buffer. A file that ends inside its headers is
// an error. One that ends once the scans have begun gets an EOI marker in place of the
// rest, so that a file lacking only its final marker still decodes; whether any scan
// data was missing is judged from what the decoder then reports.
struct JpegSource {
  jpeg_source_mgr pub;
  std::FILE* file;
  int os_error;
  bool started;
  bool in_scans;  // the first scan header has been read
  bool ran_dry;   // the file ended and an EOI marker was inserted
  JOCTET buffer[kIoBufferSize];
};

const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  const size_t n = std::fread(src->buffer, 1, sizeof src->buffer, src->file);
  if (n == 0) {
    if (std::ferror(src->file)) {
      src->os_error = last_stream_error_code();
      ERREXIT(cinfo, JERR_FILE_READ);
    }
    if (!src->started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
    if (!src->in_scans) ERREXIT(cinfo, JERR_INPUT_EOF);
    src->ran_dry = true;
    src->pub.next_input_byte = kEndOfImage;
    src->pub.bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
  }
  src->started = true;
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = n;
  return TRUE;
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
  auto* src = reinterpret_cast<JpegSource*>(cinfo->src);
  if (count <= 0) return;
  while (count > static_cast<long>(src->pub.bytes_in_buffer)) {
    count -= static_cast<long>(src->pub.bytes_in_buffer);
    fill_input_buffer(cinfo);
  }
  src->pub.next_input_byte += count;
  src->pub.bytes_in_buffer -= static_cast<size_t>(count);
}

struct JpegDestination {
  jpeg_destination_mgr pub;
  std::FILE* file;
  int os_error;
  JOCTET buffer[kIoBufferSize];
};

void init_destination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<JpegDestination*>(cinfo->dest);
  dst->pub.next_output_byte = dst->buffer;
  dst->pub.free_in_buffer = sizeof dst->buffer;
}

void write_or_fail(j_compress_ptr cinfo, size_t count) {
  auto* dst = reinterpret_cast<JpegDestination*>(cinfo->dest);
  if (std::fwrite(dst->buffer, 1, count, dst->file) != count) {
    dst->os_error = last_stream_error_code();
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

boolean empty_output_buffer(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<JpegDestination*>(cinfo->dest);
  write_or_fail(cinfo, sizeof dst->buffer);
  init_destination(cinfo);
  return TRUE;
}

void term_destination(j_compress_ptr cinfo) {
  auto* dst = reinterpret_cast<JpegDestination*>(cinfo->dest);
  write_or_fail(cinfo, sizeof dst->buffer - dst->pub.free_in_buffer);
}

// Encoders write about 10 to 20 scans. Each scan costs a pass over every block of the
// image however few bytes it takes, so a file of thousands of tiny scans (runs of empty
// blocks) would keep the decoder busy for minutes.
constexpr int kMaxScans = 256;

// Notes which components the scans cover, and stops a file past kMaxScans. libjpeg calls
// the monitor before each step of input, so every scan is seen while it is the current one.
struct ScanTracker {
  jpeg_progress_mgr pub;
  bool coded[MAX_COMPONENTS];
};

void track_scan(j_common_ptr cinfo) {
  const auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* err = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (dinfo->input_scan_number > kMaxScans) {
    std::snprintf(err->message, sizeof err->message, "more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
  // Data that ran out inside a scan leaves an image that is refused whatever follows: the
  // decoder would go on over the rest of the picture on padding, taking its memory and
  // time for a file of a few bytes, so the decode stops at the next step.
  if (err->data_missing) {
    const auto* src = reinterpret_cast<const JpegSource*>(dinfo->src);
    std::snprintf(err->message, sizeof err->message, "%s",
                  src->ran_dry ? "Premature end of input file" : err->missing_message);
    std::longjmp(err->jump, 1);
  }
  auto* tracker = reinterpret_cast<ScanTracker*>(cinfo->progress);
  for (int i = 0; i < dinfo->comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const int index = dinfo->cur_comp_info[i] ? dinfo->cur_comp_info[i]->component_index : -1;
    if (index >= 0 && index < MAX_COMPONENTS) tracker->coded[index] = true;
  }
}

struct JpegRead {
  JpegErrors err;
  JpegSource src{};
  ScanTracker tracker{};
  jpeg_decompress_struct cinfo{};
  bool created = false;
  bool over_limit = false;
  const char* incomplete = nullptr;  // why the image lacks data, when it does
  DecodedImage image;
  std::vector<JSAMPLE> cmyk_row;
  ~JpegRead() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

// CMYK as Adobe writes it is stored inverted; other writers store it plainly.
void cmyk_to_rgb(const JSAMPLE* cmyk, uint8_t* rgb, size_t width, bool inverted) {
  for (size_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c; m = 255 - m; y = 255 - y; k = 255 - k;
    }
    rgb[0] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

// Whether the scans read cover the whole image: in a sequential file every component
// coded, in a progressive one every coefficient of every component refined to full
// precision. A progressive file cut between two scans holds only complete scans, and
// this is what tells it apart from a whole one.
bool scans_complete(const JpegRead& st) {
  const jpeg_decompress_struct& cinfo = st.cinfo;
  for (int c = 0; c < cinfo.num_components; ++c) {
    if (!cinfo.progressive_mode) {
      if (!st.tracker.coded[c]) return false;
      continue;
    }
    if (cinfo.coef_bits == nullptr) return false;
    for (int k = 0; k < DCTSIZE2; ++k)
      if (cinfo.coef_bits[c][k] != 0) return false;
  }
  return true;
}

bool read_jpeg(JpegRead& st) {
  if (setjmp(st.err.jump)) return false;
  jpeg_create_decompress(&st.cinfo);
  st.created = true;
  st.cinfo.src = &st.src.pub;
  st.tracker.pub.progress_monitor = track_scan;
  st.cinfo.progress = &st.tracker.pub;
  jpeg_read_header(&st.cinfo, TRUE);
  st.src.in_scans = true;

  const bool cmyk = st.cinfo.jpeg_color_space == JCS_CMYK || st.cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = st.cinfo.jpeg_color_space == JCS_GRAYSCALE;
  st.cinfo.out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_calc_output_dimensions(&st.cinfo);
  const JDIMENSION width = st.cinfo.output_width, height = st.cinfo.output_height;
  // A file with more than one scan is decoded into whole-image coefficient buffers
  // (one 64-coefficient block per 8x8 pixels of each component, padded to whole MCUs)
  // before any pixel comes out; they count against the limit beside the pixels.
  // Sizes are 16-bit, so no sum here can overflow.
  uint64_t bytes = uint64_t(width) * height * (grey ? 1 : 3);
  const bool multi_scan = st.cinfo.progressive_mode || st.cinfo.comps_in_scan < st.cinfo.num_components;
  if (multi_scan) {
    for (int c = 0; c < st.cinfo.num_components; ++c) {
      const jpeg_component_info& comp = st.cinfo.comp_info[c];
      const uint64_t h = uint64_t(std::max(comp.h_samp_factor, 1)), v = uint64_t(std::max(comp.v_samp_factor, 1));
      const uint64_t across = (comp.width_in_blocks + h - 1) / h * h;
      const uint64_t down = (comp.height_in_blocks + v - 1) / v * v;
      bytes += across * down * sizeof(JBLOCK);
    }
  }
  if (bytes > kDecodeMemoryLimit) {
    st.over_limit = true;
    return false;
  }
  // Backstop: libjpeg refuses (it has no backing store) rather than allocate more.
  st.cinfo.mem->max_memory_to_use = static_cast<long>(kDecodeMemoryLimit);
  jpeg_start_decompress(&st.cinfo);

  st.image.width = width;
  st.image.height = height;
  st.image.layout = grey ? PixelLayout::L8 : PixelLayout::Rgb8;
  // Rows are added as they come (and none once the data has run out, see track_scan), so
  // a file cut short costs the rows it held, not the picture its header claims.
  reserve_samples(st.image);
  if (cmyk) st.cmyk_row.resize(size_t(width) * 4);
  while (st.cinfo.output_scanline < height) {
    uint8_t* out = append_row(st.image);
    JSAMPROW row = cmyk ? st.cmyk_row.data() : out;
    if (jpeg_read_scanlines(&st.cinfo, &row, 1) != 1) ERREXIT(&st.cinfo, JERR_INPUT_EOF);
    if (cmyk) cmyk_to_rgb(st.cmyk_row.data(), out, width, st.cinfo.saw_Adobe_marker);
  }
  // No jpeg_finish_decompress: what follows the last scanline doesn't change the pixels.
  // Every scan has been read by now: a single scan up to its last row, several scans
  // (in jpeg_start_decompress) up to the end marker.
  if (st.src.ran_dry && (st.err.data_missing || !scans_complete(st)))
    st.incomplete = "Premature end of input file";
  else if (st.err.data_missing)
    st.incomplete = st.err.missing_message;
  else if (multi_scan && !scans_complete(st))
    st.incomplete = "the scans end before every component is coded";
  return st.incomplete == nullptr;
}

struct JpegWrite {
  JpegErrors err;
  JpegDestination dst{};
  jpeg_compress_struct cinfo{};
  bool created = false;
  ~JpegWrite() {
    if (created) jpeg_destroy_compress(&cinfo);
  }
};

bool write_jpeg(JpegWrite& st, const RgbBuffer& image) {
  if (setjmp(st.err.jump)) return false;
  jpeg_create_compress(&st.cinfo);
  st.created = true;
  st.cinfo.dest = &st.dst.pub;
  st.cinfo.image_width = image.width;
  st.cinfo.image_height = image.height;
  st.cinfo.input_components = 3;
  st.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&st.cinfo);  // quality 75
  jpeg_start_compress(&st.cinfo, TRUE);
  const size_t stride = size_t(image.width) * 3;
  while (st.cinfo.next_scanline < image.height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + st.cinfo.next_scanline * stride);
    jpeg_write_scanlines(&st.cinfo, &row, 1);
  }
  jpeg_finish_compress(&st.cinfo);
  return true;
}

}  // namespace

Expected<DecodedImage, ImageError> decode_jpeg(std::FILE* file) {
  auto st = std::make_unique<JpegRead>();
  install_errors(st->err);
  st->cinfo.err = &st->err.pub;
  st->src.pub.init_source = init_source;
  st->src.pub.fill_input_buffer = fill_input_buffer;
  st->src.pub.skip_input_data = skip_input_data;
  st->src.pub.resync_to_restart = jpeg_resync_to_restart;
  st->src.pub.term_source = term_source;
  st->src.file = file;
  if (read_jpeg(*st)) return std::move(st->image);
  if (st->over_limit || (st->err.message[0] != '\0' && st->err.pub.msg_code == JERR_NO_BACKING_STORE))
    return unexpected(memory_limit_error());
  if (st->src.os_error) return unexpected(io_error(st->src.os_error));
  if (st->incomplete) return unexpected(decode_error(ImageFormat::Jpeg, st->incomplete));
  return unexpected(decode_error(ImageFormat::Jpeg, st->err.message));
}

Expected<void, ImageError> encode_jpeg(const RgbBuffer& image, std::FILE* file) {
  auto st = std::make_unique<JpegWrite>();
  install_errors(st->err);
  st->cinfo.err = &st->err.pub;
  st->dst.pub.init_destination = init_destination;
  st->dst.pub.empty_output_buffer = empty_output_buffer;
  st->dst.pub.term_destination = term_destination;
  st->dst.file = file;
  if (write_jpeg(*st, image)) return {};
  if (st->dst.os_error) return unexpected(io_error(st->dst.os_error));
  return unexpected(encode_error(ImageFormat::Jpeg, st->err.message));
}

}  // namespace lumaret::codec_detail
