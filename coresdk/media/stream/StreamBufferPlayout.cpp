// Play-out: which complete frame of a user is handed on when, judged against
// an adaptive buffer time, with audio and video kept in step; the play queues
// and the play threads' single step.
#include <cstdlib>
#include <cstring>

#include "coresdk/core/runtime/Platform.h"
#include "coresdk/media/stream/StreamBufferMgr.h"

namespace {

// Size of the gap between two values in either direction. The 64-bit step matters for a distance
// of -2147483648, which cannot be negated in 32 bits; it comes out as 2147483648.
uint32_t AbsDistance(uint32_t a, uint32_t b)
{
    const int32_t d = SeqDistance(a, b);
    return d < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(d)) : static_cast<uint32_t>(d);
}

bool IsKey(const SEQUENCE_ITEM& f) { return (f.dwFlags & STREAM_FLAG_KEYFRAME) != 0; }

}  // namespace

// Judges F by how much media is buffered beyond it, and moves the user's play state for that kind:
// 0 normal, 1 filling up after running low, 2 working off a backlog. The state and its tick are
// written here, so even a caller that wants just the verdict, such as HoldAudioForVideo, can
// change them. PlayoutStep also forces state 1 when it runs out of complete frames.
int CStreamBufferMgr::CheckOutdate(CStreamBufferItem& item, const SEQUENCE_ITEM& F, uint32_t now)
{
    const uint32_t kind = StreamKind(F.dwFlags);
    const bool audio = kind == STREAM_KIND_AUDIO;
    const int32_t last = audio ? item.m_iAudioLast : item.m_iVideoLast;
    // Without a newest frame there is nothing to measure F against, so the answer is to wait.
    if (last == -1) return OUTDATE_WAIT;
    const SEQUENCE_ITEM* N = FindFrame(item, kind, static_cast<uint32_t>(last));
    if (N == nullptr) return OUTDATE_WAIT;
    const uint32_t S = item.m_dwNetworkStatus.load();
    const uint32_t b = m_dwBaseBufferTime.load();
    const uint32_t D = m_dwMinBufferTime.load();
    const uint32_t B = GetBufferTime(b, S, item.m_dwUserFlags);
    const uint32_t R = item.m_dwAvgResend;
    const uint32_t O = static_cast<uint32_t>(item.m_Video.iDecodeDelay);
    // Buffered time: the timestamp distance from F to the newest frame of its kind.
    const uint32_t T = AbsDistance(N->dwTimeStamp, F.dwTimeStamp);
    // The three limits for T. With R 100, b and B both 800, D and O 0, they are Max 900, L 300 and
    // U 500. State 1 ends once T reaches L; state 2 starts at Max and ends at U, and the space
    // between keeps the state from flipping back and forth.
    uint32_t Max = R + b + O;
    const uint32_t L = R + B / 4 + D;
    uint32_t U = R + B / 2 + D;
    const SEQUENCE_ITEM* P = FindFrame(item, kind, F.dwSequence - 1);
    const SEQUENCE_ITEM* X = FindFrame(item, kind, F.dwSequence + 1);
    uint32_t sum = 0, n = 0;
    if (P) {
        sum = AbsDistance(F.dwTimeStamp, P->dwTimeStamp);
        n = 1;
    }
    const int si = static_cast<int>(m_dwStreamIndex.load());
    if (X) {
        const uint32_t g = AbsDistance(X->dwTimeStamp, F.dwTimeStamp);
        // A jump of a second or more to the next audio frame makes this frame late at once,
        // whatever the buffer holds.
        if (audio && g >= 1000) {
            Debug(5, "%d-userid:%d, audio outdate:Interval-%d, playno:%d, current:%d", si, item.m_iUserId,
                  static_cast<int>(g), item.m_Audio.iPlaySeq, static_cast<int>(F.dwSequence));
            return OUTDATE_LATE;
        }
        sum += g;
        n += 1;
    }
    // Video limits grow by the mean interval to the neighbouring frames. With frames at 960, 1000
    // and 1040 the 900 and 500 above become 940 and 540. Neighbours that are not held are left out
    // of the mean.
    if (!audio && n > 0) {
        Max += sum / n;
        U += sum / n;
    }
    int32_t& state = audio ? item.m_Audio.iState : item.m_Video.iState;
    uint32_t& stateTick = audio ? item.m_Audio.dwStateTick : item.m_Video.dwStateTick;
    const bool doubled = (item.m_dwUserFlags & 1) != 0;
    const bool pause = (F.dwFlags & (STREAM_FLAG_AFTER_PAUSE | STREAM_FLAG_SILENCE)) != 0;
    // Filling up. Below L a poor network status means waiting; otherwise a frame may still go out
    // if at least R is buffered and the user has no doubled buffer time, and the state stays 1.
    if (state == 1) {
        if (T < L) {
            if (S > 1) return OUTDATE_WAIT;
            return (doubled || T < R) ? OUTDATE_WAIT : OUTDATE_ONTIME;
        }
        state = 0;
        stateTick = now;
        return OUTDATE_ONTIME;
    }
    if (state == 2) {
        if (T <= U) {
            state = 0;
            stateTick = now;
            return OUTDATE_ONTIME;
        }
        // Audio flagged as silent or following a pause is the first to be given up while a backlog
        // is worked off.
        if (audio && pause) return OUTDATE_LATE;
        // A backlog is tolerated for 10 seconds as long as it is under twice Max (1800 in the
        // example). After that frames are late until T has fallen to U, since the state stays 2.
        if (T < 2 * Max && now - stateTick < 10000) return OUTDATE_ONTIME;
        Debug(3, "%d-userid:%d, %s outdate1:dwInterval-%d, dwMaxBufferTime-%d, During:%dms, playno:%d, current:%d", si,
              item.m_iUserId, audio ? "audio" : "video", static_cast<int>(T), static_cast<int>(Max),
              static_cast<int>(now - stateTick), audio ? item.m_Audio.iPlaySeq : item.m_Video.iPlaySeq,
              static_cast<int>(F.dwSequence));
        return OUTDATE_LATE;
    }
    // The frame that reveals the backlog is itself still on time; being late is judged from the
    // next call on, in state 2.
    if (T >= Max) {
        state = 2;
        stateTick = now;
        return OUTDATE_ONTIME;
    }
    if (S > 1) {
        // On a poor network a frame with its successor already held may go; without one, T must
        // exceed L, or the state drops to filling up.
        if (X || T > L) return OUTDATE_ONTIME;
        state = 1;
        stateTick = now;
        return OUTDATE_WAIT;
    }
    if (!audio) return OUTDATE_ONTIME;
    // Slow trimming of audio in the normal state: after 10 seconds without a state change, with R
    // at least 100, silent or after-pause frames are dropped while T exceeds D + 2R. With R 150
    // and D 0 that is more than 300 ms buffered.
    if (now - stateTick >= 10000 && !doubled && R >= 100 && T > D + 2 * R && pause) {
        Debug(5,
              "%d-userid:%d, audio outdate2:dwInterval-%d(avgresend:%d), dwMinBufferTime-%d, dwMaxBufferTime-%d, "
              "During:%dms, playno:%d, current:%d",
              si, item.m_iUserId, static_cast<int>(T), static_cast<int>(R), static_cast<int>(D), static_cast<int>(Max),
              static_cast<int>(now - stateTick), item.m_Audio.iPlaySeq, static_cast<int>(F.dwSequence));
        return OUTDATE_LATE;
    }
    return OUTDATE_ONTIME;
}

// Picks the frame video starts with: the first complete one in the list that is not ahead of the
// audio clock, if audio is running. Any other frame than a keyframe needs an unbroken run back to
// one. Null means try again on a later pass.
SEQUENCE_ITEM* CStreamBufferMgr::FindFirstVideoFrame(CStreamBufferItem& item, bool haveAudioClock,
                                                     uint32_t audioClock, PassLists& lists)
{
    SEQUENCE_ITEM* chosen = nullptr;
    for (SEQUENCE_ITEM* f = item.m_pFrames; f; f = f->pNext) {
        if (StreamKind(f->dwFlags) != STREAM_KIND_VIDEO || !f->bComplete) continue;
        if (haveAudioClock && SeqDistance(f->dwTimeStamp, audioClock) > 0) continue;
        chosen = f;
        break;
    }
    if (chosen == nullptr || IsKey(*chosen)) return chosen;
    const int32_t firstValue = item.m_iVideoFirst;
    if (firstValue == -1) return nullptr;
    const uint32_t first = static_cast<uint32_t>(firstValue);
    uint32_t keySeq = chosen->dwSequence;
    bool found = false;
    // Walks back from the chosen frame to a keyframe, no further than the first known sequence.
    // Nothing has been delivered yet, so a missing or incomplete frame can end the attempt without
    // a half-sent run.
    for (uint32_t seq = chosen->dwSequence - 1; SeqDistance(seq, first) >= 0; --seq) {
        SEQUENCE_ITEM* f = FindFrame(item, STREAM_KIND_VIDEO, seq);
        if (f == nullptr || !f->bComplete) return nullptr;
        if (IsKey(*f)) {
            keySeq = seq;
            found = true;
            break;
        }
    }
    if (!found) return nullptr;
    // The run before the chosen frame goes out with play 0, in order, ahead of the caller's own
    // delivery. With the keyframe at 9 and 12 chosen, 9, 10 and 11 are queued here and the caller
    // then queues 12 with play 1.
    for (uint32_t seq = keySeq; seq != chosen->dwSequence; ++seq)
        DeliverFrame(item, *FindFrame(item, STREAM_KIND_VIDEO, seq), 0, lists);
    return chosen;
}

// Decides whether a video frame is due and, if so, records it as the last one played. False has
// two meanings: not due, with nothing changed, or used up without delivery because a gap still
// waits for a keyframe. In the second case iPlaySeq has advanced, so the frame is not looked at
// again.
bool CStreamBufferMgr::CheckVideoTime(CStreamBufferItem& item, const SEQUENCE_ITEM& F, uint32_t now)
{
    STREAM_VIDEO_PLAY_STATE& V = item.m_Video;
    const STREAM_AUDIO_PLAY_STATE& A = item.m_Audio;
    // A timestamp behind the last played one gives no usable interval, so 40 ms is assumed.
    const uint32_t dts = SeqBefore(F.dwTimeStamp, V.dwPlayTs) ? 40 : F.dwTimeStamp - V.dwPlayTs;
    const uint32_t el = now - V.dwPlayTick;
    const bool aKnown = A.iPlaySeq != -1 && A.dwPlayTs != 0;
    // The audio position carried forward to now, moved ahead by the decode delay so that a frame
    // is handed over early enough to be decoded in time.
    const uint32_t aClock = A.dwPlayTs + (now - A.dwPlayTick) + static_cast<uint32_t>(V.iDecodeDelay);
    const bool reached = aKnown && SeqDistance(aClock, F.dwTimeStamp) >= 0;
    bool may;
    if (aKnown) {
        // Pacing source, best first: the audio clock when audio is playing, then the wall clock
        // since the anchor against the timestamps since the anchor, and last, with no audio
        // started, the interval since the previous frame.
        may = reached;
    } else if (SeqDistance(now, V.dwAnchorTick) >= SeqDistance(F.dwTimeStamp, V.dwAnchorTs)) {
        may = true;
    } else if (A.iPlaySeq == -1) {
        const int32_t last = item.m_iVideoLast;
        // With four or more frames waiting behind F and no filling up in progress, half the
        // interval is enough: more than 20 ms for frames 40 ms apart, instead of more than 35.
        may = (last != -1 && SeqDistance(static_cast<uint32_t>(last), F.dwSequence) >= 4 &&
               (V.iState == 0 || V.iState == 2) && el > dts / 2) ||
              el > dts - 5;
    } else {
        may = false;
    }
    if (!may) return false;
    // Caps catching up at double speed: a 40 ms interval needs at least 20 ms of real time.
    if (2 * el < dts) return false;
    // Going earlier than the normal interval is allowed against audio only when audio leads by 40
    // ms or more.
    if (el < dts - 5 && reached && SeqDistance(aClock, F.dwTimeStamp) < 40) return false;
    // A jump in sequence marks a gap. The position still moves on below, but frames are held back
    // until a keyframe arrives.
    if (static_cast<int32_t>(F.dwSequence) != V.iPlaySeq + 1) {
        Debug(GetDebugSwitch(3) ? 3 : 1, "%d-video play loss pack seq:%d(begin seq:%d, end seq:%d), status:%d",
              static_cast<int>(m_dwStreamIndex.load()), V.iPlaySeq + 1, item.m_iVideoFirst, item.m_iVideoLast,
              static_cast<int>(item.m_dwNetworkStatus.load()));
        V.bGap = 1;
    }
    V.iPlaySeq = static_cast<int32_t>(F.dwSequence);
    V.dwPlayTick = now;
    V.dwPlayTs = F.dwTimeStamp;
    if (IsKey(F) || !V.bGap) {
        V.bGap = 0;
        return true;
    }
    return false;
}

// Tells PlayoutStep to delay an audio frame so that video can keep up. It never holds on a poor
// network status or before video has started, and both reasons below require less than R of audio
// buffered past F.
bool CStreamBufferMgr::HoldAudioForVideo(CStreamBufferItem& item, const SEQUENCE_ITEM& F, uint32_t now)
{
    const STREAM_VIDEO_PLAY_STATE& V = item.m_Video;
    if (V.iPlaySeq == -1 || item.m_dwNetworkStatus.load() > 1) return false;
    if (item.m_iAudioLast == -1) return false;
    const SEQUENCE_ITEM* newestA = FindFrame(item, STREAM_KIND_AUDIO, static_cast<uint32_t>(item.m_iAudioLast));
    if (newestA == nullptr) return false;
    // Audio still buffered beyond F, in milliseconds of timestamp.
    const int32_t d = SeqDistance(newestA->dwTimeStamp, F.dwTimeStamp);
    const int32_t R = static_cast<int32_t>(item.m_dwAvgResend);
    const SEQUENCE_ITEM* next = FindFrame(item, STREAM_KIND_VIDEO, static_cast<uint32_t>(V.iPlaySeq) + 1);
    // First reason: the next video frame is still waiting for its buffer while audio is already
    // ahead of video.
    if (next && CheckOutdate(item, *next, now) == OUTDATE_WAIT &&
        SeqDistance(item.m_Audio.dwPlayTs, V.dwPlayTs) > 0 && d < R)
        return true;
    const SEQUENCE_ITEM* newestV =
        item.m_iVideoLast == -1 ? nullptr
                                : FindFrame(item, STREAM_KIND_VIDEO, static_cast<uint32_t>(item.m_iVideoLast));
    const SEQUENCE_ITEM* played = FindFrame(item, STREAM_KIND_VIDEO, static_cast<uint32_t>(V.iPlaySeq));
    // Second reason: the video held past the last played frame spans more than twice the audio
    // held past F. With R 200 and d 60, a video span of 130 holds the audio, one of 120 does not.
    return newestV && played && SeqDistance(newestV->dwTimeStamp, played->dwTimeStamp) > 2 * d && d < R;
}

// Copies a frame into new queue items on lists.play, so the items no longer depend on the frame's
// packets. No callback is made here, because the user's buffer is locked. Video becomes one item
// with its packets joined; audio becomes one item per packet.
void CStreamBufferMgr::DeliverFrame(CStreamBufferItem& item, const SEQUENCE_ITEM& F, uint8_t play, PassLists& lists)
{
    const uint32_t si = m_dwStreamIndex.load();
    if (StreamKind(F.dwFlags) == STREAM_KIND_VIDEO) {
        size_t total = 0;
        for (uint32_t i = 0; i < F.wPackCount; ++i) total += F.wPackLen[i];
        // Asks for at least one byte, because malloc(0) may return null and would look like a
        // failure. On a real failure the frame is dropped before a queue item is taken.
        uint8_t* data = static_cast<uint8_t*>(std::malloc(total ? total : 1));
        if (data == nullptr) return;
        size_t at = 0;
        for (uint32_t i = 0; i < F.wPackCount; ++i) {
            if (F.lpPacks[i]) std::memcpy(data + at, F.lpPacks[i], F.wPackLen[i]);
            at += F.wPackLen[i];
        }
        BUFFER_ITEM* b = NewBufferItem();
        b->dwStreamIndex = si;
        b->dwUserId = static_cast<uint32_t>(item.m_iUserId);
        b->dwFlags = F.dwFlags;
        b->lpData = data;
        b->dwLength = static_cast<uint32_t>(total);
        b->bPlay = play;
        b->dwSequence = F.dwSequence;
        b->wPackCount = F.wPackCount;
        b->dwTimeStamp = F.dwTimeStamp;
        // A time base of -1 becomes 0xFFFFFFFF, which PlayOne reads as no base and reports as a
        // delay of 0.
        b->dwRefValue = static_cast<uint32_t>(item.m_iVideoTimeBase);
        b->dwRefTick = item.m_dwVideoTimeBaseTick;
        const STREAM_AUDIO_PLAY_STATE& A = item.m_Audio;
        // Lead of audio over this frame less the decode delay. Audio at 5000, video at 4960 and a
        // delay of 20 give 20. It is 0 while audio has no position.
        b->iAVOffset = (A.dwPlayTs != 0 && A.iPlaySeq != -1)
                           ? SeqDistance(A.dwPlayTs, F.dwTimeStamp) - item.m_Video.iDecodeDelay
                           : 0;
        lists.play.push_back(b);
        return;
    }
    for (uint32_t i = 0; i < F.wPackCount; ++i) {
        if (!F.lpPacks[i]) continue;
        BUFFER_ITEM* b = NewBufferItem();
        const uint32_t len = F.wPackLen[i];
        b->lpData = static_cast<uint8_t*>(std::malloc(len ? len : 1));
        // Running out of memory costs this packet alone; the remaining packets are still tried.
        if (b->lpData == nullptr) {
            FreeBufferItem(b);
            continue;
        }
        std::memcpy(b->lpData, F.lpPacks[i], len);
        b->dwLength = len;
        b->dwStreamIndex = si;
        b->dwUserId = static_cast<uint32_t>(item.m_iUserId);
        b->dwFlags = F.dwFlags;
        b->bPlay = play;
        b->dwSequence = F.dwSequence;
        b->wPackIndex = static_cast<uint16_t>(i);
        b->wPackCount = F.wPackCount;
        b->dwTimeStamp = F.dwTimeStamp;
        b->dwRefValue = static_cast<uint32_t>(item.m_iAudioTimeBase);
        b->dwRefTick = item.m_dwAudioTimeBaseTick;
        lists.play.push_back(b);
    }
}

// One play-out pass for one kind of one user, with the buffer locked. It first finds a starting
// frame; after that it walks on from the last played sequence, skipping late frames, and plays at
// most one frame with play 1. Results go to lists.play for the caller to queue.
void CStreamBufferMgr::PlayoutStep(CStreamBufferItem& item, uint32_t K, bool starved, uint32_t now, PassLists& lists)
{
    const bool audio = K == STREAM_KIND_AUDIO;
    STREAM_VIDEO_PLAY_STATE& V = item.m_Video;
    STREAM_AUDIO_PLAY_STATE& A = item.m_Audio;
    const Callbacks cb = GetCallbacks();
    const uint32_t si = m_dwStreamIndex.load();
    const uint32_t user = static_cast<uint32_t>(item.m_iUserId);
    const int32_t playSeq = audio ? A.iPlaySeq : V.iPlaySeq;

    if (playSeq == -1) {
        if (cb.query) {
            uint32_t word = K;
            // Before the first frame the owner is asked, and an unanswered query postpones the
            // start. For audio, bit 0 of the answer turns on doubled buffer time, which then also
            // affects this user's video limits.
            if (cb.query(si, 1, user, 0, &word, cb.queryCtx) != 0) return;
            if (audio && (word & 1)) item.m_dwUserFlags |= 1;
        }
        SEQUENCE_ITEM* F = nullptr;
        if (audio) {
            for (SEQUENCE_ITEM* f = item.m_pFrames; f && !F; f = f->pNext)
                if (StreamKind(f->dwFlags) == STREAM_KIND_AUDIO && f->bComplete &&
                    CheckOutdate(item, *f, now) == OUTDATE_ONTIME)
                    F = f;
        } else {
            const bool haveA = A.iPlaySeq != -1 && A.dwPlayTs != 0;
            F = FindFirstVideoFrame(item, haveA, A.dwPlayTs + (now - A.dwPlayTick), lists);
        }
        if (F == nullptr) return;
        if (audio) {
            A.iPlaySeq = static_cast<int32_t>(F->dwSequence);
            A.dwPlayTs = F->dwTimeStamp;
            A.dwPlayTick = now;
            A.bSilence = (F->dwFlags & STREAM_FLAG_SILENCE) ? 1 : 0;
            // The anchor pairs a wall-clock tick with a timestamp; later pacing compares the time
            // passed on both since then.
            A.dwAnchorTick = now;
            A.dwAnchorTs = F->dwTimeStamp;
            // A silent first frame is delivered too, but with play 0; silent frames after it are
            // not delivered at all.
            DeliverFrame(item, *F, A.bSilence ? 0 : 1, lists);
        } else {
            V.iPlaySeq = static_cast<int32_t>(F->dwSequence);
            V.dwPlayTs = F->dwTimeStamp;
            V.dwPlayTick = now;
            V.bGap = 0;
            V.dwAnchorTick = now;
            V.dwAnchorTs = F->dwTimeStamp;
            DeliverFrame(item, *F, 1, lists);
        }
        return;
    }

    const int32_t lastValue = audio ? item.m_iAudioLast : item.m_iVideoLast;
    if (lastValue == -1) return;
    const uint32_t E = static_cast<uint32_t>(lastValue);
    const uint32_t P = static_cast<uint32_t>(playSeq);
    // Limits the walk to the last 1000 sequences. With the last played at 10 and the newest at
    // 2000, it starts at 1000 instead of 11.
    uint32_t i = (SeqDistance(E, P + 1) > 1000) ? E - 1000 : P + 1;
    int32_t& state = audio ? A.iState : V.iState;
    uint32_t& stateTick = audio ? A.dwStateTick : V.dwStateTick;
    // The newest frame is never played in this loop; it has to wait until a later one arrives.
    while (SeqDistance(i, E) < 0) {
        SEQUENCE_ITEM* F = FindFrame(item, K, i);
        if (F == nullptr || !F->bComplete) {
            ++i;
            // Nothing but the newest frame is left after the hole, so play-out goes back to
            // filling up.
            if (i == E) {
                state = 1;
                stateTick = now;
                return;
            }
            // Audio simply steps over the hole and judges the next frame.
            if (audio) continue;
            // Video cannot resume in the middle of a run, so it looks ahead for a complete
            // keyframe that is due. The search ends at a frame ahead of the last played audio,
            // leaving the hole time to be filled by a resend.
            for (uint32_t j = i; SeqDistance(j, E) < 0; ++j) {
                SEQUENCE_ITEM* f = FindFrame(item, K, j);
                if (f == nullptr) continue;
                if (f->bComplete && IsKey(*f) && CheckVideoTime(item, *f, now)) {
                    DeliverFrame(item, *f, 1, lists);
                    return;
                }
                if (A.iPlaySeq != -1 && SeqDistance(f->dwTimeStamp, A.dwPlayTs) > 0) return;
            }
            return;
        }
        const int r = CheckOutdate(item, *F, now);
        if (r == OUTDATE_WAIT) return;
        // Late frames are passed over in the same pass, so a backlog shrinks by several frames at
        // once. What is delivered from them carries play 0.
        if (r == OUTDATE_LATE) {
            if (audio) {
                A.iPlaySeq = static_cast<int32_t>(F->dwSequence);
                A.dwPlayTick = now;
                A.dwPlayTs = F->dwTimeStamp;
                A.bSilence = (F->dwFlags & STREAM_FLAG_SILENCE) ? 1 : 0;
                if (!A.bSilence) DeliverFrame(item, *F, 0, lists);
                // Skipping ahead breaks the link between wall clock and timestamps, so the anchor
                // is set again; without that the old pair would make later frames look too early.
                A.dwAnchorTick = now;
                A.dwAnchorTs = F->dwTimeStamp;
            } else {
                V.bGap = static_cast<int32_t>(F->dwSequence) != V.iPlaySeq + 1 ? 1 : 0;
                V.iPlaySeq = static_cast<int32_t>(F->dwSequence);
                V.dwPlayTick = now;
                V.dwPlayTs = F->dwTimeStamp;
                if (IsKey(*F) || !V.bGap) {
                    DeliverFrame(item, *F, 0, lists);
                    V.bGap = 0;
                }
                V.dwAnchorTick = now;
                V.dwAnchorTs = F->dwTimeStamp;
            }
            ++i;
            continue;
        }
        if (!audio) {
            // Video ends the pass here whether or not the frame was due, so at most one on-time
            // frame goes out per pass.
            if (CheckVideoTime(item, *F, now)) DeliverFrame(item, *F, 1, lists);
            return;
        }
        bool playIt = false;
        bool paced = true;
        if (cb.query) {
            uint32_t word = 0;
            // An unanswered query bypasses pacing: with no play slot the frame goes at once; with
            // one, it goes only if the user is starved and the wall clock has caught up with the
            // timestamps since the anchor. An answer of 2 or 3 means wait; any other answer leads
            // to normal pacing.
            if (cb.query(si, 2, user, static_cast<uint32_t>(A.iPlaySlot), &word, cb.queryCtx) != 0) {
                paced = false;
                if (A.iPlaySlot == -1) playIt = true;
                else if (starved && SeqDistance(now, A.dwAnchorTick) >= SeqDistance(F->dwTimeStamp, A.dwAnchorTs))
                    playIt = true;
                else return;
            } else if (word == 2 || word == 3) {
                return;
            }
        }
        if (paced) {
            // At least half the timestamp step must have passed since the last audio frame: 10 ms
            // for frames 20 ms apart. This lets audio catch up, at no more than double speed.
            if (now - A.dwPlayTick < (F->dwTimeStamp - A.dwPlayTs) / 2) return;
            if (HoldAudioForVideo(item, *F, now)) return;
            playIt = true;
        }
        if (!playIt) return;
        if (static_cast<int32_t>(F->dwSequence) != A.iPlaySeq + 1)
            Debug(GetDebugSwitch(4) ? 4 : 1, "%d-audio play loss pack seq:%d (begin seq:%d, end seq:%d), status:%d",
                  static_cast<int>(si), A.iPlaySeq + 1, item.m_iAudioFirst, item.m_iAudioLast,
                  static_cast<int>(item.m_dwNetworkStatus.load()));
        // The position advances for silent frames as well, so the audio clock that video follows
        // keeps running through silence.
        A.iPlaySeq = static_cast<int32_t>(F->dwSequence);
        A.dwPlayTick = now;
        A.dwPlayTs = F->dwTimeStamp;
        const bool silence = (F->dwFlags & STREAM_FLAG_SILENCE) != 0;
        if (!silence) DeliverFrame(item, *F, 1, lists);
        // The first sounding frame after silence starts a new anchor, so drift gathered during the
        // silence is not carried over.
        if (A.bSilence && !silence) {
            A.dwAnchorTick = now;
            A.dwAnchorTs = F->dwTimeStamp;
        }
        A.bSilence = silence ? 1 : 0;
        return;
    }
}

// Takes the next item off a play queue; the caller owns it and must free it. Audio is plain first
// in, first out. Video may shed a backlog of the head item's user by skipping to that user's next
// keyframe.
BUFFER_ITEM* CStreamBufferMgr::PopPlayItem(uint32_t kind)
{
    if (kind == STREAM_KIND_AUDIO) {
        std::lock_guard<std::mutex> lock(m_AudioQueueMutex);
        BUFFER_ITEM* h = m_pAudioHead;
        if (h == nullptr) return nullptr;
        m_pAudioHead = h->pNext;
        if (m_pAudioHead == nullptr) m_pAudioTail = nullptr;
        h->pNext = nullptr;
        return h;
    }
    std::vector<BUFFER_ITEM*> dropped;
    BUFFER_ITEM* popped = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_VideoQueueMutex);
        BUFFER_ITEM* h = m_pVideoHead;
        if (h == nullptr) return nullptr;
        const uint32_t U = h->dwUserId;
        uint32_t later = 0;
        bool keyLater = false;
        for (BUFFER_ITEM* b = h->pNext; b; b = b->pNext) {
            if (b->dwUserId != U) continue;
            ++later;
            keyLater |= (b->dwFlags & STREAM_FLAG_KEYFRAME) != 0;
        }
        // Shedding needs five or more later items of the same user with a keyframe among them, so
        // the loop below is sure to find one to return. For a queue of three plain frames, a
        // keyframe and two more, the first three are dropped and the keyframe is returned.
        const bool shed = later >= 5 && keyLater;
        BUFFER_ITEM* prev = nullptr;
        for (BUFFER_ITEM* b = h; b;) {
            BUFFER_ITEM* next = b->pNext;
            if (b->dwUserId == U) {
                const bool take = !shed || (b->dwFlags & STREAM_FLAG_KEYFRAME);
                // Unlinks b. Other users' items stay in place and in order, and prev follows the
                // last one kept, which becomes the tail if b was the tail, or null if the queue is
                // now empty.
                if (prev) prev->pNext = next;
                else m_pVideoHead = next;
                if (m_pVideoTail == b) m_pVideoTail = prev;
                b->pNext = nullptr;
                if (take) {
                    popped = b;
                    break;
                }
                dropped.push_back(b);
            } else {
                prev = b;
            }
            b = next;
        }
    }
    // Freed after the queue lock is released, to keep the lock short.
    for (BUFFER_ITEM* b : dropped) FreeBufferItem(b);
    return popped;
}

// Hands one queued item to the play callback with no queue lock held. The entry guard keeps Stop
// from finishing until the callback has returned, so the callback must not call Stop itself. False
// means not running or nothing queued; an item with no callback set is still used up and returns
// true.
bool CStreamBufferMgr::PlayOne(uint32_t kind)
{
    Entry e(*this);
    if (!e.ok) return false;
    BUFFER_ITEM* b = PopPlayItem(kind);
    if (b == nullptr) return false;
    const Callbacks cb = GetCallbacks();
    if (cb.play) {
        try {
            cb.play(b->dwStreamIndex, b->dwUserId, b->dwFlags, b->lpData, b->dwLength, b->bPlay, b->dwTimeStamp,
                    cb.playCtx);
        } catch (...) {
            // The owner's failure costs this item only.
        }
    }
    const int sw = kind == STREAM_KIND_AUDIO ? 4 : 3;
    if (GetDebugSwitch(sw)) {
        // Kept per thread to print the step in timestamp and in real time since the item this
        // thread logged before.
        thread_local uint32_t lastTs = 0, lastTick = 0;
        const uint32_t now = GetTickCount();
        // Delay is real time since the time base less media time since it. With base 500 taken at
        // tick 1000, an item stamped 700 played at tick 1250 gives 250 - 200 = 50 ms.
        const int delay = b->dwRefValue == 0xFFFFFFFFu
                              ? 0
                              : static_cast<int>((now - b->dwRefTick) - (b->dwTimeStamp - b->dwRefValue));
        if (kind == STREAM_KIND_AUDIO)
            Debug(4, "%d-audio play:userid:%d, seq:%d, cap:%d, play:%d, delay:%dms", static_cast<int>(b->dwStreamIndex),
                  static_cast<int>(b->dwUserId), static_cast<int>(b->dwSequence),
                  static_cast<int>(b->dwTimeStamp - lastTs), static_cast<int>(now - lastTick), delay);
        else
            Debug(3, "%d-video play:userid:%d, seq:%d, cap:%d, play:%03d, real delay:%03dms, sync delay:%03dms",
                  static_cast<int>(b->dwStreamIndex), static_cast<int>(b->dwUserId), static_cast<int>(b->dwSequence),
                  static_cast<int>(b->dwTimeStamp - lastTs), static_cast<int>(now - lastTick), delay, b->iAVOffset);
        lastTs = b->dwTimeStamp;
        lastTick = now;
    }
    // Also reached after a throwing callback. The data is given up here, so the play callback has
    // to copy whatever it needs after returning.
    FreeBufferItem(b);
    return true;
}
