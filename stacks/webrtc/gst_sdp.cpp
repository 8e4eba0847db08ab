// GStreamer's SDP parser, for the fingerprint of a session description.

#include "webrtc/gst_holder.hpp"
#include "webrtc/gst_webrtc.hpp"

namespace qem_common::webrtc::stack {

// Parses a session description and returns the first non-empty fingerprint value found, trying the
// session level before the media sections. Text that does not parse ends in InvalidData, and a
// description without a usable fingerprint in Other.
Result<std::string> sdp_fingerprint(std::string_view sdp) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new(&raw) != GST_SDP_OK) return make_error("SDP parser unavailable");
  const detail::SdpMessagePtr msg(raw);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), msg.get()) != GST_SDP_OK)
    return make_error(ErrorKind::InvalidData, "SDP could not be parsed");
  auto has_value = [](const gchar* v) { return v != nullptr && *v != '\0'; };
  // The value points into the message's own storage, so it is copied into a string before msg goes
  // out of scope.
  if (const gchar* v = gst_sdp_message_get_attribute_val_n(msg.get(), "fingerprint", 0); has_value(v))
    return std::string(v);
  for (guint i = 0; i < gst_sdp_message_medias_len(msg.get()); ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(msg.get(), i);
    const gchar* kind = gst_sdp_media_get_media(media);
    // Other sections are passed over even if they carry a fingerprint: one given only under
    // m=audio ends in the not-found error.
    if (kind == nullptr || std::string_view(kind) != "application") continue;
    if (const gchar* v = gst_sdp_media_get_attribute_val_n(media, "fingerprint", 0); has_value(v))
      return std::string(v);
  }
  return make_error(ErrorKind::Other, "SDP fingerprint attribute not found");
}

}  // namespace qem_common::webrtc::stack
