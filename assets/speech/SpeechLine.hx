import flash.display.Shape;
import flash.display.Sprite;
import flash.text.TextField;
import flash.text.TextFormat;

// One label: a dark box with a title line in the bold font and the text in the regular font,
// and for a bubble a tail of three bars pointing down at the speaker. The entry's origin is the
// anchor: the point above the head for a bubble, the middle of the bottom edge for a subtitle.
class SpeechLine extends Sprite {
	public static inline var BG = 0x000000;
	public static inline var BG_ALPHA = 0.68;
	public static inline var TAIL = 12;
	public static inline var TEXT = 0xF2F2F2;
	public static inline var PAD = 10;
	static inline var TITLE_SIZE = 17;
	static inline var TEXT_SIZE = 20;

	var bg = new Shape();
	var tail = new Shape();
	var title:TextField;
	var text:TextField;

	var kind = "";
	var w = -1.0;
	var h = -1.0;
	var titleHeight = -1.0;
	var titleText:String = null;
	var bodyText:String = null;
	var colour = TEXT;

	public function new() {
		super();
		tail.graphics.beginFill(BG, BG_ALPHA);
		tail.graphics.drawRect(-9, -TAIL, 18, 4);
		tail.graphics.drawRect(-6, -8, 12, 4);
		tail.graphics.drawRect(-3, -4, 6, 4);
		tail.graphics.endFill();
		title = field(new SpeechFontBold().fontName, TITLE_SIZE, TEXT);
		text = field(new SpeechFont().fontName, TEXT_SIZE, TEXT);
		addChild(bg);
		addChild(tail);
		addChild(title);
		addChild(text);
	}

	static function field(font:String, size:Int, colour:Int):TextField {
		var f = new TextField();
		f.embedFonts = true;
		f.selectable = false;
		f.wordWrap = false;
		f.multiline = true;
		f.defaultTextFormat = new TextFormat(font, size, colour, false, false, false, null, null, LEFT);
		return f;
	}

	// A number field within lo..hi; one that does not read as a finite number is lo.
	static function number(s:String, lo:Float, hi:Float):Float {
		var v = Std.parseFloat(s);
		if (!Math.isFinite(v))
			return lo;
		return v < lo ? lo : (v > hi ? hi : v);
	}

	static var INTEGER = ~/^[+-]?[0-9]+$/;

	// Shows the label described by the frame line's fields; false when it cannot be shown (and
	// the entry is left as it was).
	public function show(f:Array<String>):Bool {
		if (f.length < 11)
			return false;
		var nw = number(f[6], 0, 4000);
		var nh = number(f[7], 0, 4000);
		if (!(nw > 0) || !(nh > 0))
			return false;
		var nth = number(f[8], 0, 400);
		var nkind = f[0];
		if (nkind != kind || nw != w || nh != h || nth != titleHeight) {
			kind = nkind;
			w = nw;
			h = nh;
			titleHeight = nth;
			layout();
		}
		if (f[9] != titleText) {
			titleText = f[9];
			title.text = titleText;
			title.visible = titleText.length > 0;
		}
		if (INTEGER.match(f[5])) {
			var c = Std.parseInt(f[5]);
			if (c != null && c != colour) {
				colour = c;
				var format = title.defaultTextFormat;
				format.color = c;
				title.defaultTextFormat = format;
				title.setTextFormat(format);
			}
		}
		if (f[10] != bodyText) {
			bodyText = f[10];
			text.text = bodyText;
		}
		x = number(f[1], -10000, 10000);
		y = number(f[2], -10000, 10000);
		var s = number(f[3], 25, 400) / 100;
		scaleX = s;
		scaleY = s;
		alpha = number(f[4], 0, 100) / 100;
		visible = true;
		return true;
	}

	function layout() {
		var bottom = kind == "b" ? -TAIL : 0.0;
		var top = bottom - h;
		bg.graphics.clear();
		bg.graphics.beginFill(BG, BG_ALPHA);
		bg.graphics.drawRect(-w / 2, top, w, h);
		bg.graphics.endFill();
		tail.visible = kind == "b";
		title.x = -w / 2 + PAD;
		title.y = top + PAD;
		title.width = w - 2 * PAD;
		title.height = titleHeight + 2;
		text.x = -w / 2 + PAD;
		text.y = top + PAD + titleHeight;
		text.width = w - 2 * PAD;
		text.height = h - 2 * PAD - titleHeight + 2;
	}
}
