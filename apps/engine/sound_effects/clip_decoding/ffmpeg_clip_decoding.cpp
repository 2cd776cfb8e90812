/*
 * Turns one audio file into interleaved 48 kHz stereo float pieces with FFmpeg. Packets are read
 * from the chosen stream, decoded into frames, resampled, and handed to `deliver` in pieces of at
 * most 4096 frames. When the file ends, first the decoder and then the resampler is emptied, so
 * that no delayed audio is lost. `finish` is called once for a clip that ends or fails, and not at
 * all when the owner stops it through `stopping` or a refused piece.
 */
#include "apps/engine/sound_effects/clip_decoding/clip_decoding_entry.h"

#include "apps/engine/sound_effects/effect_analysis.h"

#include <QLoggingCategory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <cstdio>
#include <memory>
#include <mutex>

Q_LOGGING_CATEGORY(lcEffectDecoder, "zolv.engine.effectDecoder")

namespace zolv::engine {

namespace {

// Output frames per conversion.
constexpr int kPieceFrames = 4096;
// The highest rate a clip may claim. The resampler's filter grows with the ratio to 48 kHz: a
// damaged header claiming about 1 GHz made it take a gigabyte and a processor for 15 s.
constexpr int kMaxClipRate = 768000;
// The demuxers of the accepted clip formats; nothing that refers to other files or URLs.
constexpr const char *kAudioDemuxers = "wav,w64,flac,ogg,mp3,aiff,mov,mp4,m4a,3gp,3g2,mj2,aac,matroska,webm";

QString ffmpegReason(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// FFmpeg's levels grow as messages matter less, so everything above the warning level, such as
// info and debug, is dropped.
void routeLog(void *context, int level, const char *format, va_list arguments)
{
    if (level > AV_LOG_WARNING)
        return;
    char line[1024];
    int prefix = 1;
    av_log_format_line2(context, level, format, arguments, line, sizeof line, &prefix);
    qCWarning(lcEffectDecoder).noquote() << QString::fromUtf8(line).trimmed();
}

// The callback is global to FFmpeg, so it is set once however many clips are decoded, even from
// several threads.
void installLogRoute()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(routeLog); });
}

// FFmpeg's free functions take the address of a pointer and set it to null. Each closer passes the
// address of its own parameter, which lets unique_ptr hold the plain pointer.
struct FormatCloser { void operator()(AVFormatContext *context) const { avformat_close_input(&context); } };
struct CodecCloser { void operator()(AVCodecContext *context) const { avcodec_free_context(&context); } };
struct ResamplerCloser { void operator()(SwrContext *context) const { swr_free(&context); } };
struct PacketCloser { void operator()(AVPacket *packet) const { av_packet_free(&packet); } };
struct FrameCloser { void operator()(AVFrame *frame) const { av_frame_free(&frame); } };

// Decodes one clip to 48 kHz stereo float pieces (effect_decoder.h).
void decodeClip(const ClipDecodingRequest &request)
{
    installLogRoute();
    const QString failure = QStringLiteral("音效解码失败：");
    AVDictionary *options = nullptr;
    // Both lists limit what a clip can make FFmpeg open: only local files, and only the demuxers
    // named above.
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAudioDemuxers, 0);
    AVFormatContext *rawFormat = nullptr;
    // The explicit prefix keeps a colon in the path, as in "a:b.wav", from being read as a
    // protocol name.
    const QByteArray url = QByteArrayLiteral("file:") + request.path.toUtf8();
    int status = avformat_open_input(&rawFormat, url.constData(), nullptr, &options);
    // Opening leaves the options it did not use in the dictionary, so it is freed on success and
    // failure alike.
    av_dict_free(&options);
    // Content that FFmpeg does not recognise is treated as a clip without audio, so it ends with
    // empty text and no error.
    if (status == AVERROR_INVALIDDATA) {
        request.finish({});
        return;
    }
    if (status < 0) {
        request.finish(failure + ffmpegReason(status));
        return;
    }
    // Ownership starts only here, because avformat_open_input frees the context itself when it
    // fails.
    std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    status = avformat_find_stream_info(format.get(), nullptr);
    if (status < 0) {
        request.finish(failure + ffmpegReason(status));
        return;
    }
    const AVCodec *codec = nullptr;
    // This picks both the stream and a decoder for it. A file without an audio stream, or without
    // a decoder for one, ends quietly as holding no audio.
    const int streamIndex = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (streamIndex < 0 || !codec) {
        request.finish({});
        return;
    }
    std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder) {
        request.finish(failure + ffmpegReason(AVERROR(ENOMEM)));
        return;
    }
    // The stream's parameters must be in the context before the codec is opened, since many
    // decoders need the sample rate, channels or extra data to start.
    status = avcodec_parameters_to_context(decoder.get(), format->streams[streamIndex]->codecpar);
    if (status >= 0)
        status = avcodec_open2(decoder.get(), codec, nullptr);
    if (status < 0) {
        request.finish(failure + ffmpegReason(status));
        return;
    }

    // One packet and one frame serve the whole clip, so each is unreferenced after use.
    std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    std::unique_ptr<SwrContext, ResamplerCloser> resampler;
    // This is scratch space of 4096 * 2 = 8192 floats. Every delivered buffer gets its own copy of
    // the part that was filled.
    std::vector<float> piece(std::size_t(kPieceFrames) * 2);
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;

    // Converts what the resampler gives into fixed pieces until it holds no more for now (a clip
    // that claims 1 Hz turns one input frame into 48000 output frames).
    auto emitConverted = [&](const std::uint8_t **input, int inputFrames) -> bool {
        std::uint8_t *output = reinterpret_cast<std::uint8_t *>(piece.data());
        for (bool first = true;; first = false) {
            // Only the first round hands over input. Later rounds keep the pointer but pass a
            // count of 0, which fetches waiting output without the null input that would flush the
            // resampler and end the stream.
            const int got = swr_convert(resampler.get(), &output, kPieceFrames, input, first ? inputFrames : 0);
            if (got < 0) {
                request.finish(failure + ffmpegReason(got));
                return false;
            }
            if (got > 0) {
                EffectDecodedBuffer buffer{kEffectSampleRate, 2, true,
                                           std::vector<float>(piece.begin(), piece.begin() + std::ptrdiff_t(got) * 2)};
                if (!request.deliver(std::move(buffer)))
                    return false;
            }
            // A piece that is not full means nothing more is waiting. 48000 waiting frames leave
            // as eleven pieces of 4096 and one of 2944.
            if (got < kPieceFrames)
                return true;
        }
    };
    // The resampler is set up from the first usable decoded frame, so it follows what the decoder
    // really produces and not what the file's header claims. When this returns false, `finish` has
    // already been called.
    auto openResampler = [&](const AVFrame &source) -> bool {
        if (source.sample_rate > kMaxClipRate) {
            request.finish(failure + QStringLiteral("采样率 %1 Hz 超出 %2 Hz 上限").arg(source.sample_rate).arg(kMaxClipRate));
            return false;
        }
        AVChannelLayout input{};
        // Some files give a channel count without saying which speakers are meant. FFmpeg's
        // default layout for that count is used then, and a missing count is taken as one channel.
        if (source.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || source.ch_layout.nb_channels <= 0)
            av_channel_layout_default(&input, std::max(1, source.ch_layout.nb_channels));
        else
            av_channel_layout_copy(&input, &source.ch_layout);
        SwrContext *raw = nullptr;
        const int opened = swr_alloc_set_opts2(&raw, &stereo, AV_SAMPLE_FMT_FLT, kEffectSampleRate, &input,
                                               AVSampleFormat(source.format), source.sample_rate, 0, nullptr);
        // The channel count is read before the next line clears the layout.
        const bool mono = input.nb_channels == 1;
        av_channel_layout_uninit(&input);
        resampler.reset(raw);
        // A mono clip plays at its own level on both sides (the default folds its centre in at -3 dB).
        static const double kMonoToStereo[2] = {1.0, 1.0};
        int initialised = opened;
        // A custom matrix takes effect only if it is set after the context is allocated and before
        // swr_init.
        if (initialised >= 0 && mono)
            initialised = swr_set_matrix(resampler.get(), kMonoToStereo, 1);
        if (initialised >= 0)
            initialised = swr_init(resampler.get());
        if (initialised < 0) {
            request.finish(failure + ffmpegReason(initialised));
            return false;
        }
        return true;
    };
    // Returns 0 when the decoder wants more input or is empty, 1 when the clip is over and the
    // caller must just return, and a negative FFmpeg code for an error that the caller still has
    // to report.
    auto drainFrames = [&]() -> int {
        for (;;) {
            const int received = avcodec_receive_frame(decoder.get(), frame.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return 0;
            // A damaged frame costs only itself; the loop asks for the next one.
            if (received == AVERROR_INVALIDDATA)
                continue;
            if (received < 0)
                return received;
            if (frame->sample_rate <= 0) {
                av_frame_unref(frame.get());
                continue;
            }
            if (!resampler && !openResampler(*frame))
                return 1;
            const bool ok = emitConverted(const_cast<const std::uint8_t **>(frame->extended_data), frame->nb_samples);
            av_frame_unref(frame.get());
            if (!ok)
                return 1;
        }
    };

    for (;;) {
        // The stop request is checked once per packet, and the owner who made it gets no `finish`
        // call.
        if (request.stopping())
            return;
        const int readStatus = av_read_frame(format.get(), packet.get());
        // A damaged or cut-off tail ends the clip with what was decoded.
        const bool atEnd = readStatus == AVERROR_EOF || readStatus == AVERROR_INVALIDDATA;
        if (readStatus < 0 && !atEnd) {
            request.finish(failure + ffmpegReason(readStatus));
            return;
        }
        if (atEnd) {
            // A null packet tells the decoder that no input follows, so the drain below also
            // receives the frames it was holding back.
            avcodec_send_packet(decoder.get(), nullptr);
        } else if (packet->stream_index != streamIndex) {
            // Packets of other streams, such as a video track, still hold a reference that must be
            // dropped before the packet is reused.
            av_packet_unref(packet.get());
            continue;
        } else {
            const int sent = avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
            // A packet that the decoder calls invalid is skipped, so one damaged spot does not end
            // the clip.
            if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
                request.finish(failure + ffmpegReason(sent));
                return;
            }
        }
        const int drained = drainFrames();
        if (drained == 1)
            return;
        if (drained < 0) {
            request.finish(failure + ffmpegReason(drained));
            return;
        }
        // The loop ends only after the drain, so the decoder's delayed frames are already
        // converted.
        if (atEnd)
            break;
    }
    // If no frame was ever decoded there is no resampler, and the clip ends as one without audio.
    if (resampler) {
        // The resampler's last frames.
        std::uint8_t *output = reinterpret_cast<std::uint8_t *>(piece.data());
        for (;;) {
            // Null input flushes the resampler: its filter holds back some frames while it waits
            // for later input, and the clip would lose its end without this.
            const int got = swr_convert(resampler.get(), &output, kPieceFrames, nullptr, 0);
            if (got < 0) {
                request.finish(failure + ffmpegReason(got));
                return;
            }
            if (got == 0)
                break;
            if (!request.deliver(EffectDecodedBuffer{kEffectSampleRate, 2, true,
                                             std::vector<float>(piece.begin(), piece.begin() + std::ptrdiff_t(got) * 2)}))
                return;
        }
    }
    request.finish({});
}

} // namespace

} // namespace zolv::engine

// C linkage keeps the symbol's name equal to kClipDecodingEntryName, and default visibility
// exports it from the module, so a lookup by that name finds it.
extern "C" __attribute__((visibility("default"))) void zolv_decode_clip(const zolv::engine::ClipDecodingRequest &request)
{
    zolv::engine::decodeClip(request);
}
