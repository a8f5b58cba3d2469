/*
 * Maps file extensions to image formats through a fixed table, ignoring ASCII case, and gives each
 * format its name for messages. format_from_extension scans kExtensions in order and returns the
 * first match. is_decodable accepts only Png, Jpeg, WebP, Tiff and Bmp, and is_encodable reuses
 * that same set.
 */
#include "image/image_format.h"

#include <array>

namespace lumaret {
namespace {

struct ExtensionEntry {
  std::string_view extension;
  ImageFormat format;
};

// Keys must be lowercase, because only the caller's text is folded before comparing. Several keys
// can share one format, such as "tif" and "tiff".
constexpr std::array<ExtensionEntry, 23> kExtensions{{
    {"png", ImageFormat::Png},       {"apng", ImageFormat::Png},
    {"jpg", ImageFormat::Jpeg},      {"jpeg", ImageFormat::Jpeg},
    {"jfif", ImageFormat::Jpeg},     {"webp", ImageFormat::WebP},
    {"tif", ImageFormat::Tiff},      {"tiff", ImageFormat::Tiff},
    {"bmp", ImageFormat::Bmp},       {"gif", ImageFormat::Gif},
    {"pbm", ImageFormat::Pnm},       {"pam", ImageFormat::Pnm},
    {"ppm", ImageFormat::Pnm},       {"pgm", ImageFormat::Pnm},
    {"pnm", ImageFormat::Pnm},       {"tga", ImageFormat::Tga},
    {"dds", ImageFormat::Dds},       {"ico", ImageFormat::Ico},
    {"hdr", ImageFormat::Hdr},       {"exr", ImageFormat::OpenExr},
    {"ff", ImageFormat::Farbfeld},   {"avif", ImageFormat::Avif},
    {"qoi", ImageFormat::Qoi},
}};

// Only ASCII A–Z are folded, so "JPG" matches "jpg". Other bytes, non-ASCII included, must match
// exactly.
bool equals_ascii_lowercase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// The extension must come without its dot: ".png" differs in size or content from every key and
// gives nullopt.
std::optional<ImageFormat> format_from_extension(std::string_view extension) {
  for (const auto& e : kExtensions)
    if (equals_ascii_lowercase(extension, e.extension)) return e.format;
  return std::nullopt;
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "Png";
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "Tiff";
    case ImageFormat::Bmp: return "Bmp";
    case ImageFormat::Gif: return "Gif";
    case ImageFormat::Pnm: return "Pnm";
    case ImageFormat::Tga: return "Tga";
    case ImageFormat::Dds: return "Dds";
    case ImageFormat::Ico: return "Ico";
    case ImageFormat::Hdr: return "Hdr";
    case ImageFormat::OpenExr: return "OpenExr";
    case ImageFormat::Farbfeld: return "Farbfeld";
    case ImageFormat::Avif: return "Avif";
    case ImageFormat::Qoi: return "Qoi";
  }
  // Reached only for a value outside the listed enumerators.
  return "";
}

bool is_decodable(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png:
    case ImageFormat::Jpeg:
    case ImageFormat::WebP:
    case ImageFormat::Tiff:
    case ImageFormat::Bmp: return true;
    default: return false;
  }
}

// Shares is_decodable's set, so changing that list changes both.
bool is_encodable(ImageFormat format) { return is_decodable(format); }

}  // namespace lumaret
