import flash.display.Graphics;

// Shape drawing used by the panel, the rows and the highlight.
class Draw {
	// The menu's colours.
	public static inline var ACCENT = 0xFFB21E;
	public static inline var TEXT = 0xE4E8EC;
	public static inline var BRIGHT = 0xFFFFFF;
	public static inline var DIM = 0x737C86;
	public static inline var SOFT = 0xA9B2BC;
	public static inline var PANEL = 0x0C1015;
	public static inline var BAR = 0x161C23;
	public static function rect(g:Graphics, x:Float, y:Float, w:Float, h:Float, color:Int, alpha:Float = 1) {
		g.beginFill(color, alpha);
		g.drawRect(x, y, w, h);
		g.endFill();
	}

	public static function round(g:Graphics, x:Float, y:Float, w:Float, h:Float, r:Float, color:Int, alpha:Float = 1) {
		g.beginFill(color, alpha);
		g.drawRoundRect(x, y, w, h, r * 2, r * 2);
		g.endFill();
	}

	public static function frame(g:Graphics, x:Float, y:Float, w:Float, h:Float, color:Int, alpha:Float = 1) {
		g.lineStyle(1, color, alpha);
		g.drawRect(x, y, w, h);
		g.lineStyle();
	}

	// A horizontal bar that fades out towards its right end.
	public static function fadeBar(g:Graphics, x:Float, y:Float, w:Float, h:Float, color:Int, alpha:Float) {
		var m = new flash.geom.Matrix();
		m.createGradientBox(w, h, 0, x, y);
		g.beginGradientFill(flash.display.GradientType.LINEAR, [color, color], [alpha, alpha * 0.25], [0, 255], m);
		g.drawRect(x, y, w, h);
		g.endFill();
	}

	// A ">" chevron whose point is at (x, y), filled, so its edges stay crisp at any scale.
	public static function chevron(g:Graphics, x:Float, y:Float, size:Float, color:Int, alpha:Float = 1) {
		var left = x - size, t = 4.5;
		g.beginFill(color, alpha);
		g.moveTo(left, y - size);
		g.lineTo(left + t, y - size);
		g.lineTo(x, y);
		g.lineTo(left + t, y + size);
		g.lineTo(left, y + size);
		g.lineTo(x - t, y);
		g.lineTo(left, y - size);
		g.endFill();
	}

	// An on/off switch with its left edge at x and its middle at y.
	public static function toggle(g:Graphics, x:Float, y:Float, on:Bool, onColor:Int, offColor:Int) {
		var w = 44.0, h = 22.0;
		round(g, x, y - h / 2, w, h, h / 2, on ? onColor : offColor, on ? 1 : 0.6);
		g.beginFill(0xFFFFFF, on ? 1 : 0.85);
		g.drawCircle(on ? x + w - h / 2 : x + h / 2, y, h / 2 - 3);
		g.endFill();
	}
}
