// The link's send queue: frames waiting to go out, oldest first. It has no
// lock of its own; the socket guards it with theSyncSockMutex.
#ifndef VEXOIP_LLMESSAGEQUEUE_H
#define VEXOIP_LLMESSAGEQUEUE_H

#include "Commonsocket.h"

#include <vector>

class LLMessageQueue {
public:
    LLMessageQueue() = default;
    LLMessageQueue(const LLMessageQueue&) = delete;
    LLMessageQueue& operator=(const LLMessageQueue&) = delete;
    // Frees the buffer of every frame still queued.
    virtual ~LLMessageQueue();

    void Enqueue(const MessageStruct& message);
    // Copies the front entry to `message` and removes it; check Empty first.
    void Dequeue(MessageStruct& message);
    bool Empty() const;
    unsigned Size() const;

    // Takes the frame with this serial out of the queue and frees it; true
    // when it was there.
    bool Remove(uint64_t serial);

private:
    std::vector<MessageStruct> m_Messages;
};

#endif
