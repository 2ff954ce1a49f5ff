import flash.display.Sprite;

// The menu movie's entry: the image layer at the bottom, the menu panel above it, and the three
// functions the framework calls on the movie's root.
class Menu extends Sprite {
	public var view(default, null):MenuView;
	public var images(default, null):ImageLayer;

	public static function main() {
		flash.Lib.current.addChild(new Menu());
	}

	public function new() {
		super();
		images = new ImageLayer();
		view = new MenuView();
		addChild(images);
		addChild(view);
		var root:Dynamic = flash.Lib.current;
		root.quarn_set = view.quarn_set;
		root.quarn_hide = view.quarn_hide;
		root.quarn_images = images.quarn_images;
	}
}
