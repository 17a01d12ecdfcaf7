// The link's send queue: frames waiting to go out, oldest first. It has no
// lock of its own; the socket guards it with theSyncSockMutex.
#ifndef VEXOIP_LLMESSAGEQUEUE_H
#define VEXOIP_LLMESSAGEQUEUE_H

#include "Commonsocket.h"

#include <deque>

class LLMessageQueue {
public:
    LLMessageQueue() = default;
    LLMessageQueue(const LLMessageQueue&) = delete;
    LLMessageQueue& operator=(const LLMessageQueue&) = delete;
    // Frees the buffer of every frame still queued.
    virtual ~LLMessageQueue();

    // Appends; serials must grow from one frame to the next.
    void Enqueue(const MessageStruct& message);
    // Copies the front entry to `message` and removes it; check Empty first.
    void Dequeue(MessageStruct& message);
    bool Empty() const;
    unsigned Size() const;

    // Takes the frame with this serial out of the queue and frees it; true
    // when it was there.
    bool Remove(uint64_t serial);
    // The queued frame with this serial, or null; it stays queued.
    MessageStruct* Find(uint64_t serial);

private:
    std::deque<MessageStruct>::iterator Locate(uint64_t serial);

    // Both ends in constant time, whatever the length: a vector's erase at
    // the front moves every frame behind it.
    std::deque<MessageStruct> m_Messages;
};

#endif
