import flash.text.Font;
import flash.text.TextField;
import flash.text.TextFieldAutoSize;
import flash.text.TextFormat;
import flash.text.TextFormatAlign;

// Font registration and the text fields every part of the menu draws with. All text uses the
// embedded fonts, so the menu looks the same whatever fonts the game's player has.
class Texts {
	static var regular:String;
	static var bold:String;

	public static function register() {
		if (regular != null)
			return;
		Font.registerFont(MenuFont);
		Font.registerFont(MenuFontBold);
		regular = new MenuFont().fontName;
		bold = new MenuFontBold().fontName;
	}

	// A one-line field that grows with its text.
	public static function label(size:Float, color:Int, heavy:Bool = false):TextField {
		register();
		var tf = new TextField();
		tf.embedFonts = true;
		tf.selectable = false;
		tf.mouseEnabled = false;
		tf.autoSize = TextFieldAutoSize.LEFT;
		tf.defaultTextFormat = new TextFormat(heavy ? bold : regular, size, color);
		tf.text = "";
		return tf;
	}

	// A field of a fixed width whose text wraps onto as many lines as it needs.
	public static function block(size:Float, color:Int, width:Float):TextField {
		var tf = label(size, color);
		tf.multiline = true;
		tf.wordWrap = true;
		tf.width = width;
		return tf;
	}

	// Sets the text (null shows as empty) and the colour of the whole field.
	public static function set(tf:TextField, text:String, ?color:Null<Int>) {
		tf.text = text == null ? "" : text;
		if (color != null)
			tf.textColor = color;
	}

	// Sets the text, cut at the end with an ellipsis where the whole of it would be wider than
	// `room` (nothing but the ellipsis when not even one character fits).
	public static function fit(tf:TextField, text:String, room:Float) {
		tf.text = text == null ? "" : text;
		if (tf.width <= room || tf.text.length == 0)
			return;
		var s = tf.text;
		// The longest prefix that fits with the ellipsis after it: lo fits, hi does not.
		var lo = 0, hi = s.length;
		while (hi - lo > 1) {
			var mid = (lo + hi) >> 1;
			tf.text = prefix(s, mid) + "\u2026";
			if (tf.width <= room)
				lo = mid;
			else
				hi = mid;
		}
		tf.text = prefix(s, lo) + "\u2026";
	}

	// The first n code units of s, one fewer where the n-th would split a surrogate pair, and
	// without trailing blanks.
	static function prefix(s:String, n:Int):String {
		if (n > 0 && n < s.length) {
			var c = s.charCodeAt(n - 1);
			if (c >= 0xD800 && c <= 0xDBFF)
				n--;
		}
		while (n > 0 && s.charCodeAt(n - 1) == 32)
			n--;
		return s.substr(0, n);
	}

	// Switches a field between the medium and the heavy font.
	public static function setHeavy(tf:TextField, heavy:Bool) {
		var f = tf.defaultTextFormat;
		var name = heavy ? bold : regular;
		if (f.font == name)
			return;
		f.font = name;
		tf.defaultTextFormat = f;
		tf.setTextFormat(f);
	}

	// Places a field so its text ends at `right`.
	public static function alignRight(tf:TextField, right:Float) {
		tf.x = right - tf.width;
	}

	// Places a field so its text is centred on `centre` vertically.
	public static function middle(tf:TextField, centre:Float) {
		tf.y = centre - tf.height / 2;
	}

	public static function centred(size:Float, color:Int):TextField {
		var tf = label(size, color);
		var f = tf.defaultTextFormat;
		f.align = TextFormatAlign.CENTER;
		tf.defaultTextFormat = f;
		return tf;
	}
}
