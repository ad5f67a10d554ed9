// The capture listings printed by `-l`: cameras, sound cards and windows.
#pragma once

void srt_list_video_devices();
void srt_list_audio_devices();
void srt_list_windows();
