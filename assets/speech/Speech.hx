// The speech movie's entry: one view holding the pool of lines, and the two functions and two
// variables the framework uses on the movie's root.
class Speech {
	public static function main() {
		var root:Dynamic = flash.Lib.current;
		root.speech_stage = 1;
		root.speech_error = "";
		var view = new SpeechView();
		flash.Lib.current.addChild(view);
		root.speech_frame = view.speech_frame;
		root.speech_hide = view.speech_hide;
		root.speech_stage = 2;
	}
}
