// Style sheets a module imports are bundled into app.css.
declare module "*.css";
