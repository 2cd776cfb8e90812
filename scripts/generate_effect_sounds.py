#!/usr/bin/env python3
"""Generates the sound-board clips of the free effect package and writes their SHA-256 digests
into effects/free/manifest.json: the sixteen pads of the older library, resources/effects/0.wav ..
15.wav, and the twelve supplied sounds, resources/effects/user-20261006/<key>.mp3.

The clips are synthesised, so the project owns them. Only IEEE-754 addition, subtraction,
multiplication and division and integer arithmetic are used (no math library calls), so every
machine produces the same samples and the same digests. The supplied sounds are encoded once with
lame and committed; their manifest entries also hold the digest of the samples they were encoded
from, so --check notices a changed synthesis without lame.

    python3 scripts/generate_effect_sounds.py          # write the clips and the digests (needs lame)
    python3 scripts/generate_effect_sounds.py --check  # verify the committed clips and digests
"""

import hashlib
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SAMPLE_RATE = 48000
PEAK = 0.7  # about -3 dBFS
PI = 3.141592653589793
ROOT = pathlib.Path(__file__).resolve().parent.parent
CLIP_DIR = ROOT / "resources" / "effects"
CATALOG_VERSION = "user-20261006"
SUPPLIED_DIR = CLIP_DIR / CATALOG_VERSION
# Mono at 48 kbit/s keeps the twelve files near 100 KB together.
LAME_ARGUMENTS = ("--quiet", "-m", "m", "-b", "48", "--resample", "48")
MANIFEST = ROOT / "effects" / "free" / "manifest.json"


def sine_turns(phase):
    """sin(2*pi*phase) for any phase, by range reduction and an odd polynomial."""
    phase -= int(phase // 1.0)
    # Fold into [-0.25, 0.25] turns, where the polynomial is accurate to about 1e-9.
    if phase > 0.75:
        phase -= 1.0
    elif phase > 0.25:
        phase = 0.5 - phase
    x = 2.0 * PI * phase
    x2 = x * x
    term = x
    total = x
    for n in range(1, 9):
        term = -term * x2 / ((2 * n) * (2 * n + 1))
        total += term
    return total


class Noise:
    """xorshift32 white noise in [-1, 1)."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF or 1

    def next(self):
        s = self.state
        s ^= (s << 13) & 0xFFFFFFFF
        s ^= s >> 17
        s ^= (s << 5) & 0xFFFFFFFF
        self.state = s
        return s / 2147483648.0 - 1.0


def seconds(t):
    return int(round(t * SAMPLE_RATE))


def decay_factor(time_constant):
    """Per-sample factor of an exponential decay with the given time constant in seconds."""
    return 1.0 - 1.0 / (time_constant * SAMPLE_RATE)


def one_pole(cutoff_hz):
    w = 2.0 * PI * cutoff_hz / SAMPLE_RATE
    return w / (1.0 + w)


def add_tone(buffer, start, length, freq_from, freq_to, amplitude, harmonics=(1.0,),
             attack=0.005, decay=None, release=0.02, vibrato_hz=0.0, vibrato_depth=0.0):
    """A gliding tone with a harmonic recipe, linear attack, optional exponential decay and a
    linear release at its end."""
    phase = 0.0
    vibrato_phase = 0.0
    level = 1.0
    factor = decay_factor(decay) if decay else 1.0
    attack_n = max(1, seconds(attack))
    release_n = max(1, seconds(release))
    for i in range(length):
        position = start + i
        if position >= len(buffer):
            break
        progress = i / length
        freq = freq_from + (freq_to - freq_from) * progress
        if vibrato_depth:
            freq *= 1.0 + vibrato_depth * sine_turns(vibrato_phase)
            vibrato_phase += vibrato_hz / SAMPLE_RATE
        envelope = level
        if i < attack_n:
            envelope *= i / attack_n
        if i > length - release_n:
            envelope *= (length - i) / release_n
        sample = 0.0
        for k, weight in enumerate(harmonics):
            sample += weight * sine_turns(phase * (k + 1))
        buffer[position] += amplitude * envelope * sample
        phase += freq / SAMPLE_RATE
        phase -= int(phase)
        level *= factor


def add_bell(buffer, start, freq, amplitude, decay=0.35):
    """Struck bell: inharmonic partials that fade faster the higher they are."""
    for ratio, weight, scale in ((1.0, 1.0, 1.0), (2.76, 0.45, 0.6), (5.4, 0.25, 0.35), (8.93, 0.12, 0.25)):
        add_tone(buffer, start, seconds(decay * 5.0), freq * ratio, freq * ratio, amplitude * weight,
                 attack=0.002, decay=decay * scale, release=0.01)


def add_clap(buffer, start, noise, amplitude, length=0.012):
    """One hand clap: a short band-limited noise burst."""
    n = seconds(length)
    low = 0.0
    level = 1.0
    factor = decay_factor(length / 4.0)
    a = one_pole(2500.0)
    for i in range(n):
        position = start + i
        if position >= len(buffer):
            break
        x = noise.next()
        low += a * (x - low)
        buffer[position] += amplitude * level * (x - low)
        level *= factor


def add_filtered_noise(buffer, start, length, noise, amplitude, cutoff_from, cutoff_to,
                       swell=False):
    """Band-passed noise whose centre sweeps; with swell the level rises and falls once."""
    low = 0.0
    band = 0.0
    for i in range(length):
        position = start + i
        if position >= len(buffer):
            break
        progress = i / length
        cutoff = cutoff_from + (cutoff_to - cutoff_from) * progress
        f = 2.0 * sine_turns(cutoff / SAMPLE_RATE / 2.0)
        x = noise.next()
        # Chamberlin state-variable filter with damping 0.5.
        high = x - low - 0.5 * band
        band += f * high
        low += f * band
        envelope = 4.0 * progress * (1.0 - progress) if swell else 1.0
        buffer[position] += amplitude * envelope * band


def add_voice(buffer, start, length, pitch_from, pitch_to, amplitude, vowel, vibrato=0.0):
    """A crude sung vowel: harmonics weighted by two formant peaks."""
    first, second = vowel
    harmonics = []
    centre = (pitch_from + pitch_to) / 2.0
    for k in range(1, 16):
        f = centre * k
        weight = 1.0 / (1.0 + ((f - first) / 150.0) ** 2) + 0.6 / (1.0 + ((f - second) / 250.0) ** 2)
        harmonics.append(weight / k ** 0.5)
    add_tone(buffer, start, length, pitch_from, pitch_to, amplitude, harmonics=tuple(harmonics),
             attack=0.02, release=0.06, vibrato_hz=5.5, vibrato_depth=vibrato)


VOWEL_A = (800.0, 1200.0)
VOWEL_E = (500.0, 1800.0)
VOWEL_O = (500.0, 900.0)


def applause(duration, claps, seed):
    buffer = [0.0] * seconds(duration)
    noise = Noise(seed)
    timing = Noise(seed * 7 + 3)
    for _ in range(claps):
        start = int((timing.next() + 1.0) / 2.0 * (len(buffer) - seconds(0.02)))
        add_clap(buffer, start, noise, 0.4 + 0.3 * timing.next())
    fade(buffer, 0.15, 0.4)
    return buffer


def fade(buffer, fade_in, fade_out):
    n_in = seconds(fade_in)
    n_out = seconds(fade_out)
    for i in range(min(n_in, len(buffer))):
        buffer[i] *= i / n_in
    for i in range(min(n_out, len(buffer))):
        buffer[len(buffer) - 1 - i] *= i / n_out


def clip_applause():
    return applause(1.6, 70, 11)


def clip_big_applause():
    return applause(2.0, 260, 23)


def clip_cheer():
    buffer = [0.0] * seconds(1.8)
    pitches = Noise(5)
    for voice in range(6):
        base = 220.0 + 90.0 * pitches.next()
        start = seconds(0.03 * voice)
        add_voice(buffer, start, len(buffer) - start, base, base * 1.35, 0.18, VOWEL_E, vibrato=0.02)
    add_filtered_noise(buffer, 0, len(buffer), Noise(6), 0.25, 900.0, 1600.0, swell=True)
    fade(buffer, 0.05, 0.4)
    return buffer


def clip_scream():
    buffer = [0.0] * seconds(1.0)
    add_voice(buffer, 0, len(buffer), 900.0, 1250.0, 0.5, VOWEL_A, vibrato=0.03)
    add_filtered_noise(buffer, 0, len(buffer), Noise(9), 0.1, 2500.0, 3500.0, swell=True)
    fade(buffer, 0.03, 0.25)
    return buffer


def laugh(pulses, pitch, spacing, length, drop):
    buffer = [0.0] * seconds(spacing * pulses + length + 0.1)
    for i in range(pulses):
        p = pitch * (1.0 - drop * i / pulses)
        add_voice(buffer, seconds(spacing * i), seconds(length), p * 1.08, p, 0.5, VOWEL_A)
        add_filtered_noise(buffer, seconds(spacing * i), seconds(0.04), Noise(40 + i), 0.15, 1500.0, 1200.0)
    return buffer


def clip_chuckle():
    return laugh(3, 230.0, 0.2, 0.12, 0.1)


def clip_big_laugh():
    return laugh(7, 200.0, 0.19, 0.14, 0.25)


def clip_surprise():
    buffer = [0.0] * seconds(0.8)
    add_voice(buffer, 0, len(buffer), 260.0, 520.0, 0.6, VOWEL_O, vibrato=0.01)
    fade(buffer, 0.02, 0.2)
    return buffer


def clip_regret():
    # The falling "wah wah wah waaah" of a muted brass line.
    brass = (1.0, 0.7, 0.5, 0.35, 0.2, 0.12)
    notes = ((0.0, 0.38, 392.0), (0.42, 0.38, 370.0), (0.84, 0.38, 349.2), (1.26, 0.9, 329.6))
    buffer = [0.0] * seconds(2.3)
    for start, length, freq in notes:
        last = freq == notes[-1][2]
        add_tone(buffer, seconds(start), seconds(length), freq, freq * (0.97 if last else 1.0), 0.3,
                 harmonics=brass, attack=0.03, release=0.08, vibrato_hz=6.0, vibrato_depth=0.012 if last else 0.0)
    return buffer


def arpeggio(frequencies, spacing, tail, amplitude=0.35):
    buffer = [0.0] * seconds(spacing * len(frequencies) + tail)
    for i, freq in enumerate(frequencies):
        add_bell(buffer, seconds(spacing * i), freq, amplitude)
    return buffer


def clip_opening():
    return arpeggio((523.25, 659.25, 783.99, 1046.5), 0.12, 1.1)


def clip_closing():
    buffer = arpeggio((1046.5, 783.99, 659.25, 523.25), 0.14, 1.0)
    for freq in (261.63, 392.0):
        add_bell(buffer, seconds(0.56), freq, 0.25, decay=0.5)
    return buffer


def clip_transition():
    buffer = [0.0] * seconds(1.0)
    add_filtered_noise(buffer, 0, len(buffer), Noise(77), 0.8, 300.0, 6000.0, swell=True)
    return buffer


def clip_countdown():
    buffer = [0.0] * seconds(2.0)
    for i in range(3):
        add_tone(buffer, seconds(0.5 * i), seconds(0.12), 880.0, 880.0, 0.5, harmonics=(1.0, 0.2), release=0.01)
    add_tone(buffer, seconds(1.5), seconds(0.35), 1760.0, 1760.0, 0.5, harmonics=(1.0, 0.2), decay=0.3,
             release=0.05)
    return buffer


def clip_success():
    buffer = [0.0] * seconds(0.9)
    add_bell(buffer, 0, 1046.5, 0.4, decay=0.25)
    add_bell(buffer, seconds(0.11), 1567.98, 0.4, decay=0.3)
    return buffer


def clip_reminder():
    buffer = [0.0] * seconds(1.1)
    add_bell(buffer, 0, 659.25, 0.45, decay=0.3)
    add_bell(buffer, seconds(0.3), 523.25, 0.45, decay=0.35)
    return buffer


def clip_drum_accent():
    buffer = [0.0] * seconds(0.8)
    add_tone(buffer, 0, seconds(0.35), 140.0, 45.0, 0.9, attack=0.001, decay=0.08, release=0.02)
    add_tone(buffer, seconds(0.18), seconds(0.2), 200.0, 180.0, 0.35, attack=0.001, decay=0.05)
    noise = Noise(31)
    start = seconds(0.18)
    level = 1.0
    factor = decay_factor(0.06)
    for i in range(seconds(0.3)):
        buffer[start + i] += 0.45 * level * noise.next()
        level *= factor
    return buffer


def clip_warm_up():
    notes = (392.0, 493.88, 587.33, 783.99, 587.33, 493.88)
    buffer = [0.0] * seconds(1.7)
    for i, freq in enumerate(notes):
        # Soft mallet: nearly pure partials with a quick fade.
        add_tone(buffer, seconds(0.16 * i), seconds(0.6), freq, freq, 0.35, harmonics=(1.0, 0.0, 0.0, 0.15),
                 attack=0.004, decay=0.18, release=0.05)
    return buffer


CLIPS = (
    clip_applause, clip_big_applause, clip_cheer, clip_scream,
    clip_chuckle, clip_big_laugh, clip_surprise, clip_regret,
    clip_opening, clip_closing, clip_transition, clip_countdown,
    clip_success, clip_reminder, clip_drum_accent, clip_warm_up,
)


def wav_bytes(samples):
    peak = max(abs(s) for s in samples) or 1.0
    scale = PEAK / peak * 32767.0
    frames = bytearray()
    for s in samples:
        value = round(s * scale)
        frames += struct.pack("<h", max(-32768, min(32767, value)))
    header = b"RIFF" + struct.pack("<I", 36 + len(frames)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(frames))
    return header + bytes(frames)


def supplied_laugh():
    # The revised "applause" key: a hearty laugh, lower and longer than the chuckle.
    return laugh(6, 185.0, 0.17, 0.13, 0.3)


def supplied_laughter():
    return laugh(4, 270.0, 0.15, 0.1, 0.12)


def supplied_cheer():
    buffer = [0.0] * seconds(1.4)
    pitches = Noise(17)
    for voice in range(5):
        base = 260.0 + 80.0 * pitches.next()
        start = seconds(0.02 * voice)
        add_voice(buffer, start, len(buffer) - start, base, base * 1.25, 0.2, VOWEL_A, vibrato=0.025)
    add_filtered_noise(buffer, 0, len(buffer), Noise(18), 0.2, 800.0, 1500.0, swell=True)
    fade(buffer, 0.04, 0.35)
    return buffer


def supplied_surprise():
    buffer = [0.0] * seconds(0.7)
    add_voice(buffer, 0, len(buffer), 300.0, 640.0, 0.6, VOWEL_O, vibrato=0.01)
    fade(buffer, 0.02, 0.18)
    return buffer


def supplied_hehe():
    buffer = [0.0] * seconds(0.6)
    for i in range(2):
        add_voice(buffer, seconds(0.22 * i), seconds(0.13), 200.0, 185.0, 0.5, VOWEL_E)
        add_filtered_noise(buffer, seconds(0.22 * i), seconds(0.03), Noise(60 + i), 0.12, 1800.0, 1400.0)
    return buffer


def supplied_wow():
    buffer = [0.0] * seconds(0.9)
    add_voice(buffer, 0, seconds(0.45), 240.0, 380.0, 0.55, VOWEL_A, vibrato=0.01)
    add_voice(buffer, seconds(0.4), seconds(0.5), 380.0, 230.0, 0.55, VOWEL_O, vibrato=0.015)
    fade(buffer, 0.02, 0.15)
    return buffer


def supplied_finished():
    # Two falling muted-brass notes.
    brass = (1.0, 0.7, 0.5, 0.35, 0.2, 0.12)
    buffer = [0.0] * seconds(1.2)
    add_tone(buffer, 0, seconds(0.35), 349.2, 349.2, 0.3, harmonics=brass, attack=0.03, release=0.08)
    add_tone(buffer, seconds(0.4), seconds(0.75), 261.6, 250.0, 0.3, harmonics=brass, attack=0.03, release=0.1,
             vibrato_hz=5.5, vibrato_depth=0.012)
    return buffer


def supplied_despair():
    buffer = [0.0] * seconds(1.3)
    add_voice(buffer, 0, len(buffer), 320.0, 150.0, 0.55, VOWEL_A, vibrato=0.03)
    fade(buffer, 0.05, 0.4)
    return buffer


def supplied_ouch():
    buffer = [0.0] * seconds(0.7)
    add_voice(buffer, 0, seconds(0.2), 420.0, 620.0, 0.55, VOWEL_A)
    add_voice(buffer, seconds(0.18), seconds(0.5), 520.0, 300.0, 0.55, VOWEL_O, vibrato=0.01)
    fade(buffer, 0.01, 0.15)
    return buffer


def supplied_mwah():
    buffer = [0.0] * seconds(0.9)
    for i in range(2):
        add_filtered_noise(buffer, seconds(0.2 * i), seconds(0.03), Noise(80 + i), 0.5, 3000.0, 2000.0)
        add_tone(buffer, seconds(0.2 * i + 0.02), seconds(0.08), 900.0, 500.0, 0.35, attack=0.002, decay=0.03)
    add_voice(buffer, seconds(0.45), seconds(0.3), 260.0, 230.0, 0.5, VOWEL_A)
    return buffer


def supplied_slap():
    buffer = [0.0] * seconds(0.4)
    noise = Noise(91)
    level = 1.0
    factor = decay_factor(0.03)
    low = 0.0
    a = one_pole(1200.0)
    for i in range(seconds(0.25)):
        x = noise.next()
        low += a * (x - low)
        buffer[i] += 0.9 * level * (x - 0.6 * low)
        level *= factor
    add_tone(buffer, 0, seconds(0.1), 220.0, 140.0, 0.4, attack=0.001, decay=0.03)
    return buffer


def supplied_shot():
    buffer = [0.0] * seconds(0.9)
    noise = Noise(97)
    level = 1.0
    factor = decay_factor(0.12)
    for i in range(len(buffer)):
        buffer[i] += 0.8 * level * noise.next()
        level *= factor
    add_tone(buffer, 0, seconds(0.3), 120.0, 40.0, 0.9, attack=0.001, decay=0.07)
    return buffer


SUPPLIED = (
    ("applause", supplied_laugh), ("laughter", supplied_laughter), ("cheer", supplied_cheer),
    ("surprise", supplied_surprise), ("hehe", supplied_hehe), ("wow", supplied_wow),
    ("finished", supplied_finished), ("despair", supplied_despair), ("ouch", supplied_ouch),
    ("mwah", supplied_mwah), ("slap", supplied_slap), ("shot", supplied_shot),
)


def encode_mp3(wav, path):
    lame = shutil.which("lame")
    if not lame:
        raise SystemExit("lame is needed to encode the supplied sounds (apt-get install lame)")
    with tempfile.TemporaryDirectory() as folder:
        source = pathlib.Path(folder) / "clip.wav"
        source.write_bytes(wav)
        subprocess.run((lame, *LAME_ARGUMENTS, str(source), str(path)), check=True)


def with_digests(manifest_text, digests):
    def replace(match):
        return match.group(1) + digests[int(match.group(2))] + match.group(3)
    pattern = re.compile(r'("id": "sfx\.(\d+)", "path": "[^"]+", "sha256": ")[0-9a-f]{64}(")')
    text, count = pattern.subn(replace, manifest_text)
    if count != len(digests):
        raise SystemExit(f"expected {len(digests)} resource entries in {MANIFEST}, found {count}")
    return text


def with_supplied_digests(manifest_text, digests):
    """digests: key -> (mp3 digest, sample digest)."""
    def replace(match):
        mp3, pcm = digests[match.group(2)]
        return match.group(1) + mp3 + match.group(3) + pcm + match.group(4)
    pattern = re.compile(r'("id": "sfx\.supplied\.([a-z]+)", "path": "[^"]+", "sha256": ")[0-9a-f]{64}'
                         r'(", "pcmSha256": ")[0-9a-f]{64}(")')
    text, count = pattern.subn(replace, manifest_text)
    if count != len(digests):
        raise SystemExit(f"expected {len(digests)} supplied sound entries in {MANIFEST}, found {count}")
    return text


def main():
    check = "--check" in sys.argv[1:]
    digests = []
    stale = []
    CLIP_DIR.mkdir(parents=True, exist_ok=True)
    for index, make in enumerate(CLIPS):
        data = wav_bytes(make())
        digests.append(hashlib.sha256(data).hexdigest())
        path = CLIP_DIR / f"{index}.wav"
        if check:
            if not path.exists() or path.read_bytes() != data:
                stale.append(str(path))
        else:
            path.write_bytes(data)
    supplied = {}
    SUPPLIED_DIR.mkdir(parents=True, exist_ok=True)
    for key, make in SUPPLIED:
        wav = wav_bytes(make())
        path = SUPPLIED_DIR / f"{key}.mp3"
        if not check:
            encode_mp3(wav, path)
        mp3 = hashlib.sha256(path.read_bytes()).hexdigest() if path.exists() else "0" * 64
        supplied[key] = (mp3, hashlib.sha256(wav).hexdigest())
    manifest_text = MANIFEST.read_text(encoding="utf-8")
    updated = with_supplied_digests(with_digests(manifest_text, digests), supplied)
    if check:
        if updated != manifest_text:
            stale.append(str(MANIFEST))
        if stale:
            print("out of date: " + ", ".join(stale), file=sys.stderr)
            return 1
        return 0
    MANIFEST.write_text(updated, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
