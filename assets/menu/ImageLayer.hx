import flash.display.Loader;
import flash.display.Sprite;
import flash.events.Event;
import flash.events.IOErrorEvent;
import flash.net.URLRequest;

// Pictures placed on the screen from a list: one line a picture, the fields url, x, y, width
// and height joined by TAB. A line already shown keeps its loaded picture; lines no longer in
// the list are unloaded.
class ImageLayer extends Sprite {
	var shown:Map<String, Loader> = new Map();

	public function new() {
		super();
		mouseEnabled = mouseChildren = false;
	}

	public function quarn_images(text:Dynamic):Bool {
		var wanted = new Map<String, Bool>();
		var list:String = text == null ? "" : Std.string(text);
		for (line in (list == "" ? [] : list.split("\n"))) {
			var f = line.split("\t");
			if (f.length < 5)
				continue;
			wanted.set(line, true);
			if (shown.exists(line))
				continue;
			shown.set(line, load(f[0], Std.parseFloat(f[1]), Std.parseFloat(f[2]), Std.parseFloat(f[3]), Std.parseFloat(f[4])));
		}
		for (key in [for (k in shown.keys()) k]) {
			if (wanted.exists(key))
				continue;
			var loader = shown.get(key);
			removeChild(loader);
			loader.unload();
			shown.remove(key);
		}
		return true;
	}

	function load(url:String, x:Float, y:Float, w:Float, h:Float):Loader {
		var loader = new Loader();
		loader.x = x;
		loader.y = y;
		loader.contentLoaderInfo.addEventListener(Event.COMPLETE, function(_) {
			loader.width = w;
			loader.height = h;
		});
		// A picture that cannot be loaded draws nothing; it must not raise an unhandled error.
		loader.contentLoaderInfo.addEventListener(IOErrorEvent.IO_ERROR, function(_) {});
		loader.load(new URLRequest(url));
		addChild(loader);
		return loader;
	}
}
