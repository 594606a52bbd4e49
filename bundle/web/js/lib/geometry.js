// Where the fitted picture lies inside the video element, and how a point on the
// screen becomes a position on the shared desktop (fractions of the picture).

/** The video's decoded size, 16 by 9 while it is not known yet. */
export function videoSize(videoWidth, videoHeight) {
  return videoWidth > 0 && videoHeight > 0 ? { width: videoWidth, height: videoHeight } : { width: 16, height: 9 };
}

/**
 * The picture's rectangle on the screen when a `size` picture is fitted, aspect kept
 * and centred, into `box` ({left, top, width, height}); with `cover` it fills the box
 * instead and overhangs it on two sides (the parts outside are cropped).
 */
export function pictureRect(box, size, cover = false) {
  const pick = cover ? Math.max : Math.min;
  const scale = pick(box.width / size.width, box.height / size.height);
  const width = size.width * scale;
  const height = size.height * scale;
  return {
    left: box.left + (box.width - width) / 2,
    top: box.top + (box.height - height) / 2,
    width,
    height,
  };
}

const clamp01 = (v) => (v > 0 ? (v < 1 ? v : 1) : 0);

/** A screen point as {x, y, screen}: fractions 0..1 of the picture, and its size. */
export function mapPoint(box, size, clientX, clientY, cover = false) {
  const rect = pictureRect(box, size, cover);
  return {
    x: clamp01((clientX - rect.left) / rect.width),
    y: clamp01((clientY - rect.top) / rect.height),
    screen: { width: size.width, height: size.height },
  };
}
