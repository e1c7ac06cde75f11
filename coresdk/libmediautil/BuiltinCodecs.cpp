/*
 * Fills the codec registry with the module's encoders and decoders, each entry tying a codec id
 * and kind to a display name and to open, process and close functions. Contexts opened by id later
 * depend on these entries, so this has to run before them. Several ids share one set of FFmpeg
 * functions, while others have plug-ins of their own. The order matters where an id is registered
 * twice.
 */
#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/CodecRegistry.h"

// The module's own codec plug-ins, registered in this order by DOMU_Init; a
// later registration of the same id and kind replaces an earlier one (the
// FFmpeg pair of id 11 gives way to the own AMR-WB plug-ins).
void RegisterBuiltinCodecs() {
  registerAudioEncoder(MEDIA_CODEC_CELT, "Celt Audio Encoder", CeltEncoder_Open, CeltEncoder_Encode,
                       CeltEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_CELT, "Celt Audio Decoder", CeltDecoder_Open, CeltDecoder_Decode,
                       CeltDecoder_Close);
  registerVideoEncoder(MEDIA_CODEC_VP8, "VP8 Video Encoder", VP8Encoder_Open, VP8Encoder_Encode, VP8Encoder_Close);
  registerVideoDecoder(MEDIA_CODEC_VP8, "VP8 Video Decoder", VP8Decoder_Open, VP8Decoder_Decode, VP8Decoder_Close);
  // MP3, G.711A, AAC and the other FFmpeg audio entries use the same functions. These tell the
  // formats apart by the codec id in the record they are opened with, so the id must be set before
  // open.
  registerAudioEncoder(MEDIA_CODEC_MP3, "MP3 Audio Encoder", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Encode,
                       FFmpegAudioEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_MP3, "MP3 Audio Decoder", FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Decode,
                       FFmpegAudioDecoder_Close);
  registerAudioEncoder(MEDIA_CODEC_G711A, "G.711A Audio Encoder", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Encode,
                       FFmpegAudioEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_G711A, "G.711A Audio Decoder", FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Decode,
                       FFmpegAudioDecoder_Close);
  registerAudioEncoder(MEDIA_CODEC_AAC, "AAC Audio Encoder", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Encode,
                       FFmpegAudioEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_AAC, "AAC Audio Decoder", FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Decode,
                       FFmpegAudioDecoder_Close);
  // Has to stay above the AMRWB plug-ins further down; placed after them, this pair would win.
  registerAudioEncoder(MEDIA_CODEC_AMRWB, "AMR WB Audio Encoder", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Encode,
                       FFmpegAudioEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_AMRWB, "AMR WB Audio Decoder", FFmpegAudioDecoder_Open, FFmpegAudioDecoder_Decode,
                       FFmpegAudioDecoder_Close);
  // The two directions come from different plug-ins: encoding has functions of its own, decoding
  // shares FFmpeg's video decoder with MJPEG. The two sides have to agree on the stream format,
  // not on any internal state.
  registerVideoEncoder(MEDIA_CODEC_H264, "H.264 Video Encoder", H264Encoder_Open, H264Encoder_Encode,
                       H264Encoder_Close);
  registerVideoDecoder(MEDIA_CODEC_H264, "H.264 Video Decoder", FFmpegVideoDecoder_Open, FFmpegVideoDecoder_Decode,
                       FFmpegVideoDecoder_Close);
  registerVideoEncoder(MEDIA_CODEC_MJPEG, "MJPEG Video Encoder", FFmpegVideoEncoder_Open, FFmpegVideoEncoder_Encode,
                       FFmpegVideoEncoder_Close);
  registerVideoDecoder(MEDIA_CODEC_MJPEG, "MJPEG Video Decoder", FFmpegVideoDecoder_Open, FFmpegVideoDecoder_Decode,
                       FFmpegVideoDecoder_Close);
  // WMV2 and WMAV2 get an encoder and no decoder, so they can be produced but not decoded through
  // this table.
  registerVideoEncoder(MEDIA_CODEC_WMV2, "WMV2 Video Encoder", FFmpegVideoEncoder_Open, FFmpegVideoEncoder_Encode,
                       FFmpegVideoEncoder_Close);
  registerAudioEncoder(MEDIA_CODEC_WMAV2, "WMAV2 Audio Encoder", FFmpegAudioEncoder_Open, FFmpegAudioEncoder_Encode,
                       FFmpegAudioEncoder_Close);
  // Replacement works per id and kind, so encoder and decoder each need their own entry here. With
  // one of them missing, the FFmpeg function set would remain in use for that direction.
  registerAudioEncoder(MEDIA_CODEC_AMRWB, "AMR WB Audio Encoder", AMRWBEncoder_Open, AMRWBEncoder_Encode,
                       AMRWBEncoder_Close);
  registerAudioDecoder(MEDIA_CODEC_AMRWB, "AMR WB Audio Decoder", AMRWBDecoder_Open, AMRWBDecoder_Decode,
                       AMRWBDecoder_Close);
  // G.729 depends on these plug-ins alone: the FFmpeg audio encoder refuses its id, so pointing
  // this entry there would make opening fail.
  registerAudioEncoder(MEDIA_CODEC_G729, "G.729 Audio Encoder", G729Encoder_Open, G729Encoder_Encode,
                       G729Encoder_Close);
  registerAudioDecoder(MEDIA_CODEC_G729, "G.729 Audio Decoder", G729Decoder_Open, G729Decoder_Decode,
                       G729Decoder_Close);
}
