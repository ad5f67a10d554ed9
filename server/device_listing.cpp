#include "server/device_listing.h"

// The capture modules fill these listings in as they arrive; until then each
// list is empty.
void srt_list_video_devices() {}
void srt_list_audio_devices() {}
void srt_list_windows() {}
