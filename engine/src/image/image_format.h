#pragma once
#include <optional>
#include <string_view>

namespace lumaret {

// Image formats known by extension. Only the first five are decoded and encoded; the
// rest are named so that their files get a precise "not supported" message.
enum class ImageFormat { Png, Jpeg, WebP, Tiff, Bmp, Gif, Pnm, Tga, Dds, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi };

// Format for a file extension (without the dot), ASCII case-insensitive.
std::optional<ImageFormat> format_from_extension(std::string_view extension);

// The name used in messages: "Png", "Jpeg", "WebP", "OpenExr", ...
std::string_view format_name(ImageFormat format);

bool is_decodable(ImageFormat format);
bool is_encodable(ImageFormat format);

}  // namespace lumaret
