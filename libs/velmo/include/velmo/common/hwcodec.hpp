#pragma once

// The hardware-codec capability record: the hardware video encoders and decoders
// another process of the product reports over IPC as JSON, held in memory for the
// life of the process, written to <APP_NAME>_hwcodec.toml for the other processes,
// and handed back on request. Beside it, a one-shot check that runs this
// executable with "--check-hwcodec-config" and supervises it for about 30 seconds.
//
// HWCODEC_CONFIG and HWCODEC_CONFIG_SET_BY_IPC are two mutexes never held together,
// and neither is held during file I/O or JSON work.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qem_common/error.hpp"

namespace velmo::common::hwcodec {

enum class DataFormat : std::int32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };

// FFmpeg's hardware device types 0 to 11, named as in its C headers.
enum class AVHWDeviceType : std::uint8_t {
  AV_HWDEVICE_TYPE_NONE = 0,
  AV_HWDEVICE_TYPE_VDPAU = 1,
  AV_HWDEVICE_TYPE_CUDA = 2,
  AV_HWDEVICE_TYPE_VAAPI = 3,
  AV_HWDEVICE_TYPE_DXVA2 = 4,
  AV_HWDEVICE_TYPE_QSV = 5,
  AV_HWDEVICE_TYPE_VIDEOTOOLBOX = 6,
  AV_HWDEVICE_TYPE_D3D11VA = 7,
  AV_HWDEVICE_TYPE_DRM = 8,
  AV_HWDEVICE_TYPE_OPENCL = 9,
  AV_HWDEVICE_TYPE_MEDIACODEC = 10,
  AV_HWDEVICE_TYPE_VULKAN = 11,
};

std::string_view name_of(DataFormat format);
std::string_view name_of(AVHWDeviceType device);

struct CodecInfo {
  std::string name;
  std::optional<std::string> mc_name;  // carried and copied, never serialised
  DataFormat format = DataFormat::H264;
  std::int32_t priority = 0;
  AVHWDeviceType hwdevice = AVHWDeviceType::AV_HWDEVICE_TYPE_NONE;

  bool operator==(const CodecInfo&) const = default;
};

struct HwCodecConfig {
  std::uint64_t signature = 0;
  std::vector<CodecInfo> ram_encode;
  std::vector<CodecInfo> ram_decode;

  bool operator==(const HwCodecConfig&) const = default;
};

// Reads the JSON of a record: an object (members optional, other keys skipped, a
// repeated key refused) or an array of up to three values in field order; each
// entry an object with all four serialised members (others, mc_name included,
// skipped) or an array of exactly four; format and hwdevice by name, or as an
// object with one such name mapped to null. Any refusal fails the whole text.
qem_common::Result<HwCodecConfig> read_config(std::string_view text);

// {"signature":..,"ram_encode":[..],"ram_decode":[..]} without any whitespace.
std::string to_compact_json(const HwCodecConfig& config);
// The same members, one per line, two spaces of indent per level, no final line feed.
std::string to_pretty_json(const HwCodecConfig& config);
// HwCodecConfig { signature: 0, ram_encode: [CodecInfo { name: "x", mc_name: None, ... }], ... }
std::string debug_text(const HwCodecConfig& config);

std::vector<CodecInfo> clone_codec_list(const std::vector<CodecInfo>& list);

// Replaces the held record with the one in `json`, stores it to the "_hwcodec" file
// and marks it as set over IPC. Text that is not a record changes nothing: the
// previous record and file stay.
void set_config(std::string_view json);
// A deep copy of the held record; nothing until a record arrived in this process.
std::optional<HwCodecConfig> get_config();
bool is_config_set_by_ipc();

// Starts the check once per process unless "enable-hwcodec" is exactly "N" or a
// record has arrived; returns at once.
void start_check();
// The body of the check thread: runs the child, polls it 30 times a second apart,
// kills it when it has not ended, and logs the outcome.
void run_check_child();

namespace test_hooks {
struct CheckEnvironment {
  // The executable to run (nothing: the running one).
  std::optional<std::filesystem::path> executable;
  // Replaces the pauses of the supervision (nullptr: real sleeps).
  std::function<void(std::chrono::milliseconds)> sleep;
};
void set_check_environment(CheckEnvironment environment);
// Waits until every check thread started by `start_check` has ended.
void wait_for_checks();
// Forgets the record, the flag and the consumed once-guard.
void reset_hwcodec_state();
}  // namespace test_hooks

}  // namespace velmo::common::hwcodec
