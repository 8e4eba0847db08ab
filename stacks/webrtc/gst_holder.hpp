#pragma once

// One owner for every GLib, GStreamer and libc object the WebRTC layer takes a
// reference to: a unique_ptr whose deleter is the object's own release
// function, so each reference is given back exactly once on every path.
//
// Adopt a reference the moment it is received (a `new`, a `_get` of an object
// or boxed property, a signal that returns one); hand it on with `release()`
// where a call takes it over.

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>

#include <memory>

namespace qem_common::webrtc::detail {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const noexcept {
    Release(p);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, Releaser<Release>>;

// gst_promise_unref is an inline wrapper; this one has a single definition.
inline void unref_promise(GstPromise* p) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
template <class T>
using GstObjectPtr = Owned<T, gst_object_unref>;
using GCharPtr = Owned<gchar, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GstStructurePtr = Owned<GstStructure, gst_structure_free>;
using GstPromisePtr = Owned<GstPromise, unref_promise>;
using GstIteratorPtr = Owned<GstIterator, gst_iterator_free>;
using SdpMessagePtr = Owned<GstSDPMessage, gst_sdp_message_free>;
using SessionDescriptionPtr = Owned<GstWebRTCSessionDescription, gst_webrtc_session_description_free>;
// A GValue lives where it is declared; the holder unsets it.
using ValueUnset = Owned<GValue, g_value_unset>;
using IfAddrsPtr = Owned<ifaddrs, freeifaddrs>;

}  // namespace qem_common::webrtc::detail
