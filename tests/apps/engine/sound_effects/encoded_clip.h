/*
 * Encodes stereo samples into a file in one pass: the path's extension picks the container and the
 * caller names the encoder. Samples are copied frame by frame into the encoder's own layout, and
 * after each frame the finished packets go to the muxer. One flag gathers the failures on the way
 * and becomes the result.
 */
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include <QString>

#include <cmath>
#include <vector>

// Writes the clip formats that neither sox nor lame make here (M4A, Opus) with FFmpeg's own encoders,
// from interleaved stereo float samples that the test keeps as its model.
namespace zolv::testing {

inline bool encodeStereo(const QString &path, const char *encoderName, int rate, const std::vector<float> &samples)
{
    const AVCodec *codec = avcodec_find_encoder_by_name(encoderName);
    AVFormatContext *format = nullptr;
    const QByteArray file = path.toUtf8();
    if (!codec || avformat_alloc_output_context2(&format, nullptr, nullptr, file.constData()) < 0)
        return false;
    AVStream *stream = avformat_new_stream(format, nullptr);
    AVCodecContext *encoder = avcodec_alloc_context3(codec);
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    encoder->sample_rate = rate;
    av_channel_layout_copy(&encoder->ch_layout, &stereo);
    // Takes the first format the encoder lists; the copy loop below handles planar float,
    // interleaved float and interleaved 16-bit, and fails on others.
    encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 160000;
    encoder->time_base = AVRational{1, rate};
    // Some containers keep the codec's setup data in their header, so the flag must be set before
    // the encoder is opened.
    if (format->oformat->flags & AVFMT_GLOBALHEADER)
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    bool ok = avcodec_open2(encoder, codec, nullptr) >= 0 && avcodec_parameters_from_context(stream->codecpar, encoder) >= 0
        && avio_open(&format->pb, file.constData(), AVIO_FLAG_WRITE) >= 0;
    stream->time_base = encoder->time_base;
    ok = ok && avformat_write_header(format, nullptr) >= 0;
    AVFrame *frame = av_frame_alloc();
    AVPacket *packet = av_packet_alloc();
    // An encoder without a fixed frame size reports 0 and gets 1024 frames at a time.
    const int frameSize = encoder->frame_size > 0 ? encoder->frame_size : 1024;
    auto drain = [&] {
        while (avcodec_receive_packet(encoder, packet) >= 0) {
            // Writing the header may change the stream's time base, so timestamps are converted
            // from the encoder's.
            av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
            packet->stream_index = stream->index;
            ok = ok && av_interleaved_write_frame(format, packet) >= 0;
        }
    };
    const std::int64_t frames = std::int64_t(samples.size() / 2);
    for (std::int64_t at = 0; ok && at < frames; at += frameSize) {
        frame->nb_samples = frameSize;
        frame->format = encoder->sample_fmt;
        frame->sample_rate = rate;
        av_channel_layout_copy(&frame->ch_layout, &stereo);
        ok = av_frame_get_buffer(frame, 0) >= 0;
        for (int k = 0; ok && k < frameSize; ++k) {
            const std::int64_t source = at + k;
            for (int channel = 0; channel < 2; ++channel) {
                // The last frame is filled up with silence: 2500 frames at a size of 1024 take
                // three rounds, the third with 572 silent frames.
                const float value = source < frames ? samples[std::size_t(2 * source + channel)] : 0.0f;
                switch (encoder->sample_fmt) {
                case AV_SAMPLE_FMT_FLTP: reinterpret_cast<float *>(frame->data[channel])[k] = value; break;
                case AV_SAMPLE_FMT_FLT: reinterpret_cast<float *>(frame->data[0])[2 * k + channel] = value; break;
                case AV_SAMPLE_FMT_S16:
                    reinterpret_cast<std::int16_t *>(frame->data[0])[2 * k + channel] = std::int16_t(std::lround(value * 32767.0f));
                    break;
                default: ok = false;
                }
            }
        }
        // The time base is 1/rate, so the timestamp is simply the index of the first frame.
        frame->pts = at;
        ok = ok && avcodec_send_frame(encoder, frame) >= 0;
        av_frame_unref(frame);
        drain();
    }
    // A null frame tells the encoder that the input has ended; the drain then collects the packets
    // it held back, before the trailer is written.
    avcodec_send_frame(encoder, nullptr);
    drain();
    ok = ok && av_write_trailer(format) >= 0;
    // Freeing the format context does not close the output file, so it is closed first.
    avio_closep(&format->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&encoder);
    avformat_free_context(format);
    return ok;
}

} // namespace zolv::testing
