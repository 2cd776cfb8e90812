.pragma library

// The delay page's echo sketch over a width `w`, from the parameters alone: per row the strokes
// {x, height} of echoes n = 1 … 8 while n × time ≤ 1500 ms, stopping at the first below 0.01.
function echoes(timeMs, feedback, w) {
    const list = []
    if (!(timeMs > 0))
        return list
    for (let n = 1; n <= 8 && n * timeMs <= 1500; ++n) {
        const level = Math.pow(feedback, n - 1)
        if (level < 0.01)
            break
        list.push({ x: 38 + (w - 52) * n * timeMs / 1500, height: 30 * level })
    }
    return list
}

// Left and right times: the right one is the left one in mode 0.
function times(mode, leftMs, rightMs) { return { left: leftMs, right: mode === 0 ? leftMs : rightMs } }
