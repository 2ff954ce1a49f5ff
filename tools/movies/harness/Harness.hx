import flash.display.Loader;
import flash.display.Sprite;
import flash.events.Event;
import flash.external.ExternalInterface;
import flash.net.URLRequest;
import flash.system.ApplicationDomain;
import flash.system.LoaderContext;

// The replay's host movie: stands in for the game's movie player around one UI movie. It draws
// a backdrop, loads the movie named by the "movie" parameter (its classes in a domain of their
// own, as a separate movie in the game has), and lets the page call the movie's root functions
// through ExternalInterface. It counts the frames it has run, so the page can pace the calls by
// frames as the recording does, whatever the machine's load.
class Harness extends Sprite {
	var loader:Loader;
	var frames = 0;

	static function main() {
		flash.Lib.current.addChild(new Harness());
	}

	function new() {
		super();
		var m = new flash.geom.Matrix();
		m.createGradientBox(1920, 1080, Math.PI / 2);
		graphics.beginGradientFill(flash.display.GradientType.LINEAR, [0x4A5A6A, 0x1E252C], [1, 1], [0, 255], m);
		graphics.drawRect(0, 0, 1920, 1080);
		graphics.endFill();
		loader = new Loader();
		addChild(loader);
		var params:Dynamic = flash.Lib.current.loaderInfo.parameters;
		loader.load(new URLRequest(params.movie), new LoaderContext(false, new ApplicationDomain()));
		ExternalInterface.addCallback("movieReady", ready);
		ExternalInterface.addCallback("movieCall", call);
		ExternalInterface.addCallback("frameCount", function() return frames);
		ExternalInterface.addCallback("shownTexts", shownTexts);
		addEventListener(flash.events.Event.ENTER_FRAME, function(_) frames++);
	}

	// True once the movie's root publishes the function (its entry class has run).
	function ready(name:String):Bool {
		var root:Dynamic = loader.content;
		return root != null && Reflect.field(root, name) != null;
	}

	// The text fields of every visible container in the movie, in display order: for each, the
	// widths the player measured for its fields' texts (the speech movie's lines: title, text).
	function shownTexts():Array<Dynamic> {
		var out:Array<Dynamic> = [];
		function walk(c:flash.display.DisplayObjectContainer) {
			var fields:Array<Dynamic> = [];
			for (i in 0...c.numChildren) {
				var d = c.getChildAt(i);
				if (!d.visible)
					continue;
				if (Std.isOfType(d, flash.text.TextField)) {
					var t:flash.text.TextField = cast d;
					fields.push({text: t.text, width: t.textWidth});
				} else if (Std.isOfType(d, flash.display.DisplayObjectContainer)) {
					walk(cast d);
				}
			}
			if (fields.length > 0)
				out.push(fields);
		}
		if (Std.isOfType(loader.content, flash.display.DisplayObjectContainer))
			walk(cast loader.content);
		return out;
	}

	// Calls a root function; a missing function gives "no such function", as the game's
	// player reports it.
	function call(name:String, args:Array<Dynamic>):Dynamic {
		var root:Dynamic = loader.content;
		var f = root == null ? null : Reflect.field(root, name);
		if (f == null)
			return "no such function";
		return Reflect.callMethod(root, f, args == null ? [] : args);
	}
}
