// SPDX-License-Identifier: MIT
#include "console/speaker_alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace qorval {

namespace {

constexpr unsigned sample_rate = 48000;
constexpr unsigned latency_us = 50000;
constexpr std::int16_t amplitude = 6000;
// Frames written at a time: short enough that finish() is obeyed at once.
constexpr unsigned chunk_frames = sample_rate / 200;

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The default PCM device, or null when it cannot be opened.
snd_pcm_t* open_pcm() {
    snd_lib_error_set_handler(quiet_alsa);
    snd_pcm_t* pcm = nullptr;
    // Non-blocking open: a busy device must not hold up the cue.
    if (snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return nullptr;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1, sample_rate,
                           1, latency_us) < 0 ||
        snd_pcm_nonblock(pcm, 0) < 0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

// The device is opened by the worker at the first cue, so a run without
// cues never touches the sound system (on a station whose sound card is
// the radio's, not even to hold it), and start() never waits for the open.
class AlsaSpeaker : public Speaker {
public:
    AlsaSpeaker() : worker_([this] { run(); }) {}

    ~AlsaSpeaker() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
            ++generation_;
        }
        wake_.notify_all();
        worker_.join();
        if (pcm_) snd_pcm_close(pcm_);
    }

    void start(const std::vector<Tone>& tones) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = tones;
            have_job_ = true;
            ++generation_;
        }
        wake_.notify_all();
    }

    void finish() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            have_job_ = false;
            ++generation_;
        }
        wake_.notify_all();
    }

private:
    // A later start() or finish() ends the cue being played.
    bool cancelled(unsigned generation) {
        std::lock_guard<std::mutex> lock(mutex_);
        return generation != generation_;
    }

    void run() {
        for (;;) {
            std::vector<Tone> tones;
            unsigned generation;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || have_job_; });
                if (quit_) return;
                tones.swap(job_);
                have_job_ = false;
                generation = generation_;
            }
            render(tones, generation);
        }
    }

    // Plays the cue as a square wave. Once all of it is queued, the device
    // plays out what it holds; when finish() comes first, playing stops at
    // once.
    void render(const std::vector<Tone>& tones, unsigned generation) {
        if (!tried_open_) {
            tried_open_ = true;
            pcm_ = open_pcm();
        }
        if (!pcm_ || snd_pcm_prepare(pcm_) < 0) return;
        const std::vector<int> hz = sounding_hz(tones);
        std::int16_t buf[chunk_frames];
        double phase = 0;
        for (std::size_t i = 0; i < tones.size(); ++i) {
            std::uint64_t frames = static_cast<std::uint64_t>(tones[i].ms) * sample_rate / 1000;
            const double step = static_cast<double>(hz[i]) / sample_rate;
            while (frames > 0) {
                if (cancelled(generation)) {
                    snd_pcm_drop(pcm_);
                    return;
                }
                const unsigned n =
                    static_cast<unsigned>(std::min<std::uint64_t>(frames, chunk_frames));
                for (unsigned k = 0; k < n; ++k) {
                    if (hz[i] == 0) {
                        buf[k] = 0;
                        continue;
                    }
                    buf[k] = phase < 0.5 ? amplitude : static_cast<std::int16_t>(-amplitude);
                    phase += step;
                    if (phase >= 1) phase -= 1;
                }
                if (!write_frames(buf, n)) {
                    snd_pcm_drop(pcm_);
                    return;
                }
                frames -= n;
            }
        }
        snd_pcm_drain(pcm_);
    }

    bool write_frames(const std::int16_t* buf, unsigned n) {
        while (n > 0) {
            snd_pcm_sframes_t done = snd_pcm_writei(pcm_, buf, n);
            if (done < 0) {
                if (snd_pcm_recover(pcm_, static_cast<int>(done), 1) < 0) return false;
                continue;
            }
            buf += done;
            n -= static_cast<unsigned>(done);
        }
        return true;
    }

    // The worker's own: opened once, at the first cue.
    snd_pcm_t* pcm_ = nullptr;
    bool tried_open_ = false;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Tone> job_;
    bool have_job_ = false;
    unsigned generation_ = 0;
    bool quit_ = false;
    std::thread worker_;
};

}  // namespace

std::vector<int> sounding_hz(const std::vector<Tone>& tones) {
    std::vector<int> hz;
    hz.reserve(tones.size());
    int now = 0;
    for (const Tone& t : tones) {
        if (t.hz > 18) now = t.hz;
        hz.push_back(now);
    }
    return hz;
}

std::unique_ptr<Speaker> open_sound_device() { return std::make_unique<AlsaSpeaker>(); }

}  // namespace qorval
