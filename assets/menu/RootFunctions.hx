import haxe.macro.Context;
import haxe.macro.Expr;

// Haxe seals every class it writes, the movie's root class too, so a function published on the
// root must be a declared slot: this build macro declares the root functions on the root's base
// class. The names come from -D root_functions=a,b,c.
class RootFunctions {
	public static macro function build():Array<Field> {
		var fields = Context.getBuildFields();
		var names = Context.definedValue("root_functions");
		if (names == null)
			return fields;
		for (name in names.split(",")) {
			fields.push({
				name: name,
				access: [APublic],
				kind: FVar(macro :Dynamic, null),
				pos: Context.currentPos()
			});
		}
		return fields;
	}
}
