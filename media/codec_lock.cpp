/*
 * Keeps two process-wide mutexes. One wraps every codec open and free, so no two threads open or
 * free a codec context at the same time; the other guards a plain counter of hardware decoders.
 * The counter functions take no lock themselves, so callers bracket them with hw_decoder_lock and
 * hw_decoder_unlock.
 */
#include "media/codec_lock.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "base/sys_os.h"

namespace {

// Both locks are made before main runs and live until the process ends.
SYS_SEM g_codec_open_lock = sys_os_create_mutex();
SYS_SEM g_hw_decoder_lock = sys_os_create_mutex();
// A plain int; it is consistent only when it is read and changed under the hardware decoder lock.
int g_hw_decoder_count = 0;

} // namespace

int avcodec_thread_open(AVCodecContext* context, const AVCodec* codec, AVDictionary** options)
{
    // A null context is rejected without taking the lock.
    if (context == nullptr)
        return AVERROR(EINVAL);
    sys_os_mutex_lock(g_codec_open_lock);
    int ret = avcodec_open2(context, codec, options);
    sys_os_mutex_unlock(g_codec_open_lock);
    return ret;
}

void avcodec_thread_close(AVCodecContext** context)
{
    // A null pointer, or one already freed, makes this a no-op. avcodec_free_context also nulls
    // the caller's pointer.
    if (context == nullptr || *context == nullptr)
        return;
    sys_os_mutex_lock(g_codec_open_lock);
    avcodec_free_context(context);
    sys_os_mutex_unlock(g_codec_open_lock);
}

void hw_decoder_lock() { sys_os_mutex_lock(g_hw_decoder_lock); }

void hw_decoder_unlock() { sys_os_mutex_unlock(g_hw_decoder_lock); }

int hw_decoder_count() { return g_hw_decoder_count; }

// No bound is checked here; the delta is added as given.
void hw_decoder_count_add(int delta) { g_hw_decoder_count += delta; }
