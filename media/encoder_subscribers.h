// The subscriber list of an encoder: output callbacks with their contexts, in
// subscription order, guarded by one lock that is also held while frames are
// delivered, so a callback never runs after its removal has returned.
#pragma once

#include <cstdint>

#include "base/ptr_list.h"
#include "base/sys_os.h"

// Encoder output callback: (data, length, extra, context). For video, extra is
// 1 for an encoded frame and 0 for the parameter sets sent ahead of one; for
// audio it is the codec frame's sample count per channel. The data is valid
// only during the call.
typedef void (*ENCODER_OUTPUT_CB)(uint8_t* data, int length, int extra, void* context);

struct ENCODER_SUBSCRIBER {
    uint8_t first_frame; // 1 until the subscriber has been sent its first frame
    ENCODER_OUTPUT_CB callback;
    void* context;
};

class CEncoderSubscribers {
public:
    CEncoderSubscribers();
    ~CEncoderSubscribers();
    CEncoderSubscribers(const CEncoderSubscribers&) = delete;
    CEncoderSubscribers& operator=(const CEncoderSubscribers&) = delete;

    // A pair already listed is not added twice; a null callback is ignored.
    void add(ENCODER_OUTPUT_CB callback, void* context);
    void del(ENCODER_OUTPUT_CB callback, void* context);
    int count();

    // Calls visit(subscriber) for every entry in order with the lock held.
    template <class Visit> void forEach(Visit&& visit)
    {
        sys_os_mutex_lock(m_lock);
        for (PTR_LIST_NODE* node = ptr_list_first(m_list); node != nullptr; node = node->next)
            visit(*static_cast<ENCODER_SUBSCRIBER*>(node->data));
        sys_os_mutex_unlock(m_lock);
    }

private:
    PTR_LIST_NODE* find(ENCODER_OUTPUT_CB callback, void* context);

    SYS_SEM m_lock;
    PTR_LIST* m_list; // entries are malloc'd; the list has no mutex of its own, m_lock guards it
};
