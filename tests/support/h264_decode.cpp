/*
 * Turns Annex B bytes into tightly packed pictures through libavcodec, and lists NAL types without
 * decoding. decode() copies its input into one packet, sends it and collects what is ready;
 * flush() starts draining, so it belongs after the last decode(). Both collect through
 * Impl::drain().
 */
#include "tests/support/h264_decode.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace vorlan::test {

struct H264Decoder::Impl {
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  // Also runs when the constructor throws, as impl_ is already built; the free functions accept
  // pointers that are still null.
  ~Impl() {
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  std::vector<DecodedPicture> drain() {
    std::vector<DecodedPicture> out;
    while (avcodec_receive_frame(ctx, frame) == 0) {
      DecodedPicture p;
      p.width = frame->width;
      p.height = frame->height;
      p.key = frame->key_frame != 0;
      const int cw = p.width / 2, ch = p.height / 2;
      p.y.resize(static_cast<std::size_t>(p.width) * p.height);
      p.u.resize(static_cast<std::size_t>(cw) * ch);
      p.v.resize(static_cast<std::size_t>(cw) * ch);
      // Copied row by row because linesize may be larger than the width through padding.
      for (int r = 0; r < p.height; ++r)
        std::memcpy(&p.y[static_cast<std::size_t>(r) * p.width], frame->data[0] + r * frame->linesize[0], p.width);
      for (int r = 0; r < ch; ++r) {
        std::memcpy(&p.u[static_cast<std::size_t>(r) * cw], frame->data[1] + r * frame->linesize[1], cw);
        std::memcpy(&p.v[static_cast<std::size_t>(r) * cw], frame->data[2] + r * frame->linesize[2], cw);
      }
      out.push_back(std::move(p));
      av_frame_unref(frame);
    }
    return out;
  }
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  const AVCodec* codec = avcodec_find_decoder_by_name("h264");
  if (!codec) throw std::runtime_error("libavcodec has no h264 decoder");
  impl_->ctx = avcodec_alloc_context3(codec);
  // One thread avoids the extra frames of delay that frame threading adds.
  impl_->ctx->thread_count = 1;
  // Lets out pictures decoded before the first keyframe too.
  impl_->ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
  if (avcodec_open2(impl_->ctx, codec, nullptr) < 0) throw std::runtime_error("h264 decoder did not open");
  impl_->pkt = av_packet_alloc();
  impl_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() = default;

std::vector<DecodedPicture> H264Decoder::decode(const std::vector<std::uint8_t>& annexb, std::string* error) {
  // av_new_packet adds the zeroed padding that libavcodec's readers may run into past the data.
  if (av_new_packet(impl_->pkt, static_cast<int>(annexb.size())) < 0) {
    if (error) *error = "out of memory";
    return {};
  }
  std::memcpy(impl_->pkt->data, annexb.data(), annexb.size());
  int err = avcodec_send_packet(impl_->ctx, impl_->pkt);
  av_packet_unref(impl_->pkt);
  if (err < 0) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    if (error) *error = buf;
    return {};
  }
  return impl_->drain();
}

std::vector<DecodedPicture> H264Decoder::flush() {
  avcodec_send_packet(impl_->ctx, nullptr);
  return impl_->drain();
}

std::vector<int> nal_types(const std::vector<std::uint8_t>& b) {
  std::vector<int> out;
  for (std::size_t i = 0; i + 3 < b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      out.push_back(b[i + 3] & 0x1f);
      // With the loop's ++i this lands on the header byte. 00 00 01 65 gives 0x65 & 0x1f = 5; a
      // four-byte start code matches from its second zero.
      i += 2;
    }
  }
  return out;
}

}  // namespace vorlan::test
