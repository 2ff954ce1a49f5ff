// The 816 x 262 banner above the panel, drawn by the build.
@:bitmap("banner.png")
class BannerData extends flash.display.BitmapData {}
