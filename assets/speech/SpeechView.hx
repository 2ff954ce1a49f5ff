import flash.display.Sprite;
import flash.text.Font;

// The pool of lines. A frame is one line per label, joined by LF, each line eleven fields joined
// by TAB; each label that can be shown takes the next pool entry, the rest of the pool is hidden.
class SpeechView extends Sprite {
	public static inline var LINES = 10;

	var pool:Array<SpeechLine> = [];
	var used = 0;

	public function new() {
		super();
		Font.registerFont(SpeechFont);
		Font.registerFont(SpeechFontBold);
		for (i in 0...LINES) {
			var line = new SpeechLine();
			line.visible = false;
			pool.push(line);
			addChild(line);
		}
	}

	public function speech_frame(frame:String):Int {
		try {
			var shown = 0;
			if (frame != null && frame.length > 0) {
				for (text in frame.split("\n")) {
					if (shown >= LINES)
						break;
					if (pool[shown].show(text.split("\t")))
						shown++;
				}
			}
			for (i in shown...used)
				pool[i].visible = false;
			used = shown;
			return shown;
		} catch (e:Dynamic) {
			var root:Dynamic = flash.Lib.current;
			var id = Std.isOfType(e, flash.errors.Error) ? (cast e : flash.errors.Error).errorID : 0;
			root.speech_error = "error " + id;
			return -1;
		}
	}

	public function speech_hide():Bool {
		speech_frame("");
		return true;
	}
}
